// 64-bit identifiers of texts and bytes: the first 8 bytes of their MD5 digest, big-endian.
#pragma once

#include <cstdint>
#include <string_view>

namespace ks::ident {

uint64_t IDFromBytes(std::string_view bytes);
inline uint64_t IDFromString(std::string_view text) { return IDFromBytes(text); }

}  // namespace ks::ident
