// UTF-8 and UTF-16 conversions for texts handed to and read from the system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ks::w32 {

// The text as UTF-16, NUL-terminated (c_str()). Invalid UTF-8 bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);

// The first n units as UTF-8; unpaired surrogates become U+FFFD. NULs are kept: callers cut at
// the first NUL themselves (Utf16ZToUtf8).
std::string Utf16ToUtf8(const char16_t* s, size_t n);

// The units up to the first NUL, or all n when there is none, as UTF-8.
std::string Utf16ZToUtf8(const char16_t* s, size_t n);

}  // namespace ks::w32
