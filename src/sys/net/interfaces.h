// The host's network interfaces with their flags and addresses, for the discovery round's log.
// Addresses are written in the network layer's canonical text (dotted decimal, RFC 5952).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/hook.h"

namespace ks::sys::net {

enum InterfaceFlag : unsigned {
  kFlagUp = 1u << 0,
  kFlagBroadcast = 1u << 1,
  kFlagLoopback = 1u << 2,
  kFlagPointToPoint = 1u << 3,
  kFlagMulticast = 1u << 4,
};

struct Interface {
  std::string Name;
  unsigned Flags = 0;
  // "address/prefix length", in the order the system lists them.
  std::vector<std::string> Addrs;
};

// The set flag names (up, broadcast, loopback, pointtopoint, multicast) joined by "|"; "0" when
// none is set.
std::string FlagsString(unsigned flags);

// "address/prefix" of a raw address of 4 or 16 bytes (an IPv4-mapped one is written as IPv4).
std::string AddrText(const unsigned char* bytes, int len, int prefix);

// Every interface, in the system's order; the system's error when they cannot be listed.
extern core::Hook<core::Result<std::vector<Interface>>()> Interfaces;

namespace platform {
core::Result<std::vector<Interface>> Interfaces();
}

}  // namespace ks::sys::net
