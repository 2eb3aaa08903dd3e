// The network devices on which TCP traffic is captured: each with the TCP addresses bound on it,
// whether it is a loopback device, and the failure met while examining it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/hook.h"
#include "tethra/ip.h"

namespace ks::sniffer {

// A TCP address: IP address, port and IPv6 zone.
struct TcpAddr {
  tethra::IP IP;
  int Port = 0;
  std::string Zone;

  // "host:port", the host in brackets when it is an IPv6 address, with "%zone" inside them when
  // there is a zone: "127.0.0.1:3306", "[fe80::1%eth0]:5432".
  std::string String() const;
};

struct Netdevice {
  std::string Name;
  std::vector<std::shared_ptr<TcpAddr>> Binds;  // the TCP addresses bound on this device
  bool IsLoopback = false;
  core::Error Err;  // a failure met while examining the device

  // "name(flags binds)": the flags "Error " and "IsLoopback " as they hold, then the binds' texts
  // joined by " | ": "lo(IsLoopback 127.0.0.1:3306)", "eth0()".
  std::string String() const;
  // The port of the first bind; 0 without binds.
  int Port() const;
};

// Gives every loopback device without Err a copy of every address bound on the other devices
// without Err that it does not list yet (by text, each address once). Devices with Err and
// non-loopback devices are left as they are; the order of the appended addresses is unspecified.
void addAddressesToLoopbacks(std::vector<Netdevice>& devices);

// The step that completes the loopback devices' binds after the devices were found.
inline core::Hook<void(std::vector<Netdevice>&)> denormalizeHook{addAddressesToLoopbacks};

}  // namespace ks::sniffer
