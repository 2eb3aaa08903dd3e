/*
 * Turns a listening address into one that a client can dial, replacing wildcard hosts with
 * loopback.
 */
#include "discover/drivers/common/connectable.h"

#include "core/fmt.h"
#include "tethra/addr.h"

namespace ks::discover::common {

core::Result<std::string> GetConnectableHostAndPort(const std::string& bind) {
  const tethra::HostAndPort hp = tethra::SplitHostAndPort(bind);
  if (hp.host.empty() || hp.port == 0 || hp.port == 65535) {
    return {"", core::Errorf("cannot parse host:port from {%s}", bind)};
  }
  std::string host = hp.host;
  if (host == "0" || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  // A colon marks IPv6, whose brackets keep the port separable: "::" with port 5432 becomes
  // "[::1]:5432".
  if (host.find(':') != std::string::npos) return {core::Sprintf("[%s]:%d", host, hp.port), {}};
  return {core::Sprintf("%s:%d", host, hp.port), {}};
}

}  // namespace ks::discover::common
