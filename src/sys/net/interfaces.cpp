/*
 * Turns flag bits and raw address bytes into text, and binds the replaceable Interfaces hook to
 * the platform's lister. The platform listers call AddrText for each IPv4 or IPv6 address they
 * find.
 */
#include "sys/net/interfaces.h"

#include <array>
#include <cstring>

#include "tethra/ip.h"

namespace ks::sys::net {

std::string FlagsString(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {kFlagUp, "up"},
      {kFlagBroadcast, "broadcast"},
      {kFlagLoopback, "loopback"},
      {kFlagPointToPoint, "pointtopoint"},
      {kFlagMulticast, "multicast"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    // Names follow the table's order: flags 5 (1 + 4) give "up|loopback".
    if (!(flags & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "0" : out;
}

std::string AddrText(const unsigned char* bytes, int len, int prefix) {
  tethra::IP ip;
  // Another length leaves ip default-constructed.
  if (len == 4) {
    ip = tethra::IP::V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  } else if (len == 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), bytes, 16);
    ip = tethra::IP::V6(b);
  }
  return ip.String() + "/" + std::to_string(prefix);
}

core::Hook<core::Result<std::vector<Interface>>()> Interfaces(platform::Interfaces);

}  // namespace ks::sys::net
