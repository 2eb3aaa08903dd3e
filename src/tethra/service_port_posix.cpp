#include <netdb.h>
#include <netinet/in.h>

#include <mutex>
#include <string>

#include "tethra/service_port.h"

namespace ks::tethra {

core::Result<int> LookupTCPPort(std::string_view name) {
  std::string n(name);
  // getservbyname's result lives in static storage: one caller at a time.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (!n.empty() && n.find('\0') == std::string::npos) {
    if (const servent* s = getservbyname(n.c_str(), "tcp")) return {ntohs(static_cast<uint16_t>(s->s_port)), {}};
  }
  return {0, core::Error::New("lookup tcp/" + n + ": unknown port")};
}

}  // namespace ks::tethra
