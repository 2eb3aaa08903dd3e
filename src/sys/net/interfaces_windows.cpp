// The interfaces through GetAdaptersAddresses: one entry per adapter, with its unicast addresses
// and their prefix lengths.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "core/fmt.h"
#include "sys/net/interfaces.h"
#include "w32/utf16.h"

// w32/w32.h cannot share a file with <windows.h>: the one wrapper used here, as declared there.
namespace ks::w32 {
uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, std::vector<uint8_t>& buffer);
}

namespace ks::sys::net::platform {

core::Result<std::vector<Interface>> Interfaces() {
  // Owns the memory of the whole adapter list. The adapter, name and address pointers below point
  // into it, so it must stay alive and unchanged until the loop ends.
  std::vector<uint8_t> buffer;
  const uint32_t flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  if (uint32_t status = w32::GetAdaptersAddresses(AF_UNSPEC, flags, buffer); status != 0) {
    return {{}, core::Error::New(core::Sprintf("GetAdaptersAddresses: status %d", status))};
  }
  std::vector<Interface> out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    Interface iface;
    if (a->FriendlyName) {
      const wchar_t* w = a->FriendlyName;
      std::u16string name;
      // wchar_t is 16 bits wide on Windows, so units copy one to one and surrogate pairs reach the
      // UTF-8 conversion intact.
      for (; *w; ++w) name.push_back(static_cast<char16_t>(*w));
      iface.Name = w32::Utf16ToUtf8(name.data(), name.size());
    }
    if (a->OperStatus == IfOperStatusUp) iface.Flags |= kFlagUp;
    // Apart from "up", the flags are derived from the interface type. An Ethernet adapter that is
    // up takes the last branch and gets 1 + 2 + 16 = 19, "up|broadcast|multicast".
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
      iface.Flags |= kFlagLoopback | kFlagMulticast;
    } else if (a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL) {
      iface.Flags |= kFlagPointToPoint | kFlagMulticast;
    } else {
      iface.Flags |= kFlagBroadcast | kFlagMulticast;
    }
    // Must follow the branches above, since each of them sets the multicast bit that this may
    // clear.
    if (a->Flags & IP_ADAPTER_NO_MULTICAST) iface.Flags &= ~static_cast<unsigned>(kFlagMulticast);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      // The socket address's family decides how it is read; entries of other families are skipped.
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        iface.Addrs.push_back(
            AddrText(reinterpret_cast<const unsigned char*>(&in->sin_addr), 4, u->OnLinkPrefixLength));
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        iface.Addrs.push_back(
            AddrText(reinterpret_cast<const unsigned char*>(&in6->sin6_addr), 16, u->OnLinkPrefixLength));
      }
    }
    // An adapter without addresses is listed too, with empty Addrs.
    out.push_back(std::move(iface));
  }
  return {std::move(out), {}};
}

}  // namespace ks::sys::net::platform
