// The interfaces through getifaddrs: one entry per interface name in first-seen order, with the
// addresses of its AF_INET and AF_INET6 entries.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/fmt.h"
#include "sys/net/interfaces.h"

namespace ks::sys::net::platform {

namespace {

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* b = nullptr;
  int n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  int bits = 0;
  for (int i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// Translates the system's flag bits into the platform-neutral ones; bits without a counterpart are
// dropped.
unsigned flagsOf(unsigned f) {
  unsigned out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  return out;
}

}  // namespace

core::Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {{}, core::Error::New(std::string("getifaddrs: ") + std::strerror(errno))};
  std::vector<Interface> out;
  // Maps a name to its index in out. An index stays valid when push_back moves the elements, where
  // a pointer would not.
  std::map<std::string, size_t> at;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // getifaddrs repeats a name for each of its addresses. A new name gets the index its element
    // is about to take; a repeated one keeps its first index, so lo, eth0, lo yields indexes 0, 1,
    // 0.
    auto [it, added] = at.emplace(a->ifa_name, out.size());
    if (added) out.push_back({a->ifa_name, flagsOf(a->ifa_flags), {}});
    Interface& iface = out[it->second];
    const sockaddr* sa = a->ifa_addr;
    // The interface is already in out here, so one without an address is still listed, with empty
    // Addrs.
    if (!sa) continue;
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      iface.Addrs.push_back(
          AddrText(reinterpret_cast<const unsigned char*>(&in->sin_addr), 4, prefixLength(a->ifa_netmask)));
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      iface.Addrs.push_back(AddrText(in6->sin6_addr.s6_addr, 16, prefixLength(a->ifa_netmask)));
    }
  }
  freeifaddrs(list);
  return {std::move(out), {}};
}

}  // namespace ks::sys::net::platform
