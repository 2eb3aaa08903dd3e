#include <winsock2.h>

#include <mutex>
#include <string>

#include "tethra/service_port.h"

namespace ks::tethra {

core::Result<int> LookupTCPPort(std::string_view name) {
  std::string n(name);
  // getservbyname needs Winsock started and keeps its result in per-thread storage; the lock
  // keeps the start-up and the copy of the port together.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (started && !n.empty() && n.find('\0') == std::string::npos) {
    if (const servent* s = getservbyname(n.c_str(), "tcp")) return {ntohs(static_cast<u_short>(s->s_port)), {}};
  }
  return {0, core::Error::New("lookup tcp/" + n + ": unknown port")};
}

}  // namespace ks::tethra
