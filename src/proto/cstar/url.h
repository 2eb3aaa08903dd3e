// The check of a Cassandra node's Jolokia endpoint URL.
#pragma once

#include <string_view>

#include "core/error.h"
#include "tethra/url.h"

namespace ks::proto::cstar {

// Accepts "http(s)://[userinfo@]host:port" with a non-empty host, a port from 1 to 65534 and
// nothing after the port. Failures: `"<text>" is not an URL: <parser error>` (the error "<nil>"
// for an opaque URL), `invalid Joolokia URL: "<text>"`, `invalid Joolokia URL [port]: "<text>"`;
// a password in the text is masked in each of them.
core::Result<tethra::URL> ParseURL(std::string_view text);

}  // namespace ks::proto::cstar
