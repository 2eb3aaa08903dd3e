// IP addresses and networks: the two forms an address takes (4 bytes for IPv4, also when it was
// written as an IPv4-mapped IPv6 address; 16 bytes for any other IPv6 address), their parsing and
// their canonical text (dotted decimal; RFC 5952 for IPv6, without the mixed notation: an
// address in ::/96 is written in hexadecimal, as every other one).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks::tethra {

class IP {
 public:
  IP() = default;  // no address
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // From 16 bytes; an IPv4-mapped address becomes its 4-byte form.
  static IP V6(const std::array<uint8_t, 16>& bytes);

  bool valid() const { return len_ != 0; }
  bool is4() const { return len_ == 4; }
  // 4 or 16, 0 for no address.
  int size() const { return len_; }
  const uint8_t* data() const { return b_.data(); }

  // Dotted decimal or RFC 5952 text; "<nil>" for no address.
  std::string String() const;

  // An IPv4 address equals its IPv4-mapped IPv6 form (both are held as 4 bytes).
  friend bool operator==(const IP& a, const IP& b) { return a.len_ == b.len_ && a.b_ == b.b_; }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// Parses an IPv4 address in dotted decimal (four decimal numbers 0..255, no leading zeros) or an
// IPv6 address (hexadecimal groups, one "::", an optional dotted IPv4 tail); no brackets, no zone,
// no names. No address on failure.
IP ParseIP(std::string_view s);

// An IP network: the address with the host bits cleared and the prefix length.
struct IPNet {
  IP ip;
  int bits = 0;
  bool Contains(const IP& a) const;
  std::string String() const;  // "10.0.0.0/8"
};

// Parses "address/prefix" (prefix in decimal, at most 32 for IPv4 and 128 for IPv6).
std::optional<IPNet> ParseCIDR(std::string_view s);

}  // namespace ks::tethra
