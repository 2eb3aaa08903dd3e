// The CQL probe: whether a listening address speaks the Cassandra native protocol. It sends an
// OPTIONS request (a bare version-3 frame header) and reads once, at most one header's 9 bytes,
// expecting a SUPPORTED answer; the answer's body is never read.
#pragma once

#include <string>

#include "core/duration.h"
#include "discover/drivers/cstar/frame.h"

namespace ks::discover::cstar {

// The probe's dial time-out and its connection's read and write time-out, 1 second each. Tests
// shorten it; nothing else writes it.
extern core::Duration cqlProbeTimeout;

// Probes one listening address (wildcard hosts at the loopback address): dial, write the request,
// read once. Every failure is false (logged at debug level, except a bind that does not parse);
// the connection is closed on every way out.
bool validCqlBind(const std::string& bind);

}  // namespace ks::discover::cstar
