// UTF-8 decoding and encoding as Go's unicode/utf8 does it, shared by the kit's text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ks::core::utf8 {

constexpr int32_t kRuneError = 0xFFFD;
constexpr int32_t kMaxRune = 0x10FFFF;

// Whether r is a Unicode scalar value (not negative, not a surrogate, at most U+10FFFF).
inline bool ValidRune(int64_t r) { return (r >= 0 && r < 0xD800) || (r > 0xDFFF && r <= kMaxRune); }

// The first rune of s and its length, as utf8.DecodeRuneInString: an invalid or truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF gives (U+FFFD, 1); an empty s
// gives (U+FFFD, 0).
std::pair<int32_t, size_t> DecodeRune(std::string_view s);

// Appends r in UTF-8; a value that is not a valid rune is written as U+FFFD.
void AppendRune(std::string& out, int64_t r);

}  // namespace ks::core::utf8
