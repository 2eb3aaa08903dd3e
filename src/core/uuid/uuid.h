// Random identifiers as hexadecimal text (event ids).
#pragma once

#include <cstddef>
#include <string>

namespace ks::uuid {

// n bytes (16 by default) from the secure random source as lower-case hexadecimal, two characters
// per byte. A failing random source is not reported (the bytes are then zero).
std::string Rand(size_t n = 16);

}  // namespace ks::uuid
