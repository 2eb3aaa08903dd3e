// The lookup table of the bit-reflected CRC-64 with the ECMA-182 polynomial (reversed form
// 0xC96C5795D7870F42), computed by the compiler: nothing is built at start. Checksum gives the
// standard CRC-64 of bytes with it (all bits set before and inverted after, as xz writes it).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ks::queryagent::tagrate {

inline constexpr uint64_t kEcmaReversed = 0xC96C5795D7870F42;

// Entry i is i shifted right eight times, the polynomial XOR-ed in after each shift whose
// shifted-out bit was 1.
inline constexpr std::array<uint64_t, 256> crc64Table = [] {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ kEcmaReversed : crc >> 1;
    t[i] = crc;
  }
  return t;
}();

constexpr uint64_t Checksum(std::string_view data) {
  uint64_t crc = ~uint64_t{0};
  for (char c : data) crc = crc64Table[(crc ^ static_cast<unsigned char>(c)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// The standard check value: the CRC-64 of "123456789".
static_assert(Checksum("123456789") == 0x995DC9BBDF1939FA, "CRC-64 table");

}  // namespace ks::queryagent::tagrate
