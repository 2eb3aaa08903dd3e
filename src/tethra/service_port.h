// The TCP port of a service name, from the platform's service database.
#pragma once

#include <string_view>

#include "core/error.h"

namespace ks::tethra {

// The port of the TCP service `name` ("mysql" -> 3306 where the database lists it). A name the
// database does not know fails with "lookup tcp/<name>: unknown port".
core::Result<int> LookupTCPPort(std::string_view name);

}  // namespace ks::tethra
