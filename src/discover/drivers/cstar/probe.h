// The CQL probe: whether a listening address speaks the Cassandra native protocol. It sends an
// OPTIONS request (a bare version-3 frame header) and reads once, at most one header's 9 bytes,
// expecting a SUPPORTED answer; the answer's body is never read. It goes through a probe
// connection (common/probe_conn.h): bounded by its time-outs and budget, ended by the round's
// cancel signal.
#pragma once

#include <string>

#include "core/duration.h"
#include "discover/drivers/common/probe_conn.h"
#include "discover/drivers/cstar/frame.h"

namespace ks::discover::cstar {

// The probe's dial time-out and the time-out of its answer (counted from when the request was
// written), 1 second each; and the budget of all probes of one process, 5 seconds. Tests shorten
// them; nothing else writes them.
extern core::Duration cqlProbeTimeout;
extern core::Duration cqlProbeBudget;

// Probes one listening address (wildcard hosts at the loopback address): dial, write the request,
// read once, all within the budget. Every failure is false (logged at debug level, except a bind
// that does not parse); the connection is closed on every way out.
bool validCqlBind(const std::string& bind, const common::ProbeBudget& budget);
bool validCqlBind(const std::string& bind);

}  // namespace ks::discover::cstar
