// The conversions between Endpoint and the socket address records, for the two platform halves
// (socket_posix.cpp, socket_windows.cpp), which include this after their own socket headers: the
// records are the same on both.
#pragma once

#include <cstring>

#include "tethra/socket.h"

namespace ks::tethra::sock::detail {

// Fills *ss and returns the length of the record used.
inline int ToSockaddr(const Endpoint& e, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (e.ip.is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(e.port);
    std::memcpy(&sa->sin_addr, e.ip.data(), 4);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(e.port);
  std::memcpy(&sa->sin6_addr, e.ip.data(), 16);
  return sizeof *sa;
}

inline bool FromSockaddr(const sockaddr* sa, Endpoint* out) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    out->ip = IP::V4(b[0], b[1], b[2], b[3]);
    out->port = ntohs(in->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    out->ip = IP::V6(b);
    out->port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

}  // namespace ks::tethra::sock::detail
