// What the drivers' probes share: the address a probe connects to for a listening address.
#pragma once

#include <string>

#include "core/error.h"

namespace ks::discover::common {

// The connectable form of one listening address: the wildcard hosts "0" and "0.0.0.0" become
// 127.0.0.1 and "::" becomes ::1; an IPv6 host is written in brackets. A bind that does not split
// into host and port, has an empty host, or has port 0 or 65535 is the error
// "cannot parse host:port from {<bind>}".
core::Result<std::string> GetConnectableHostAndPort(const std::string& bind);

}  // namespace ks::discover::common
