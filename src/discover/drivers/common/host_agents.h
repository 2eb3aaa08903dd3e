// The agents that should monitor a database host, by kind. Each of the six database kinds has
// one agent set: the hand-listed hosts driver calls them directly, the process-based drivers give
// them to their finders as the agent-set callback.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "discover/service/registry.h"

namespace ks::discover::drivers {

// What sets one kind's agent set apart.
struct AgentKind {
  std::string metricsAgent;  // e.g. "ks-mysql-metrics"
  std::string queryAgent;    // e.g. "ks-mysql-query"
  // The metrics agent's option that switches statement statistics ("enable-perf-schema",
  // "enable-stat-stmts"); empty for kinds without slow-log capture, which refuse "slow-log".
  std::string statsOption;
  core::Error errMissingCapture;  // "missing option query-capture", one per kind
};

extern const AgentKind kMySQLAgents;
extern const AgentKind kPostgresAgents;
extern const AgentKind kMongoAgents;
extern const AgentKind kESAgents;
extern const AgentKind kCstarAgents;
extern const AgentKind kRedisAgents;

// The agents for a host reported with `bindings` and host options `options`, by the option
// "query-capture":
//   "poll"     the metrics agent (with the statistics option "true" where the kind has one);
//   "sniff"    the metrics agent, then the query agent;
//   "slow-log" the metrics agent with the statistics option "false" and "slow-log-source" the
//              option "log-source" ("local" when absent), for kinds that have one;
// every agent carrying "binding" = bindings. No "query-capture" fails with the kind's
// errMissingCapture; any other mode (and "slow-log" for the other kinds) with
// "bad query capture '<mode>'".
core::Result<std::vector<Agent>> HostAgents(const AgentKind& kind, const std::string& bindings,
                                            const StringMap& options);

// The twelve agent names of the six kinds, metrics agent before query agent.
std::vector<std::string> AllKindAgents();

}  // namespace ks::discover::drivers
