/*
 * Maps a host's query-capture mode to the agents that watch it. The per-kind constants hold the
 * agent names and the statistics option, so HostAgents needs no branch per database; an empty
 * statistics option is what marks a kind without slow-log capture.
 */
#include "discover/drivers/common/host_agents.h"

#include "core/fmt.h"
#include "log/log.h"

namespace ks::discover::drivers {

namespace {

// For example, "mysql" gives "ks-mysql-metrics" and "ks-mysql-query".
AgentKind Kind(const std::string& name, std::string statsOption) {
  return AgentKind{"ks-" + name + "-metrics", "ks-" + name + "-query", std::move(statsOption),
                   core::Error::Sentinel("missing option query-capture")};
}

}  // namespace

const AgentKind kMySQLAgents = Kind("mysql", "enable-perf-schema");
const AgentKind kPostgresAgents = Kind("pgsql", "enable-stat-stmts");
const AgentKind kMongoAgents = Kind("mongo", "");
const AgentKind kESAgents = Kind("es", "");
const AgentKind kCstarAgents = Kind("cstar", "");
const AgentKind kRedisAgents = Kind("redis", "");

core::Result<std::vector<Agent>> HostAgents(const AgentKind& kind, const std::string& bindings,
                                            const StringMap& options) {
  auto mode = options.find("query-capture");
  if (mode == options.end()) return {{}, kind.errMissingCapture};
  log::Debugln("query capture set to", mode->second);
  Agent metrics{kind.metricsAgent, {{"binding", bindings}}};
  if (mode->second == "poll") {
    // Kinds without the option must skip this, or the agent would get an option with an empty
    // name.
    if (!kind.statsOption.empty()) metrics.Options[kind.statsOption] = "true";
    return {{metrics}, {}};
  }
  if (mode->second == "sniff") return {{metrics, Agent{kind.queryAgent, {{"binding", bindings}}}}, {}};
  // A kind without a statistics option falls through to the bad-mode error.
  if (mode->second == "slow-log" && !kind.statsOption.empty()) {
    metrics.Options[kind.statsOption] = "false";
    auto source = options.find("log-source");
    metrics.Options["slow-log-source"] = source == options.end() ? "local" : source->second;
    return {{metrics}, {}};
  }
  return {{}, core::Errorf("bad query capture '%s'", mode->second)};
}

std::vector<std::string> AllKindAgents() {
  std::vector<std::string> names;
  // This list is kept by hand: a new kind must be added here as well, or its agent names will be
  // missing from the result.
  for (const AgentKind* k :
       {&kMySQLAgents, &kPostgresAgents, &kMongoAgents, &kESAgents, &kCstarAgents, &kRedisAgents}) {
    names.push_back(k->metricsAgent);
    names.push_back(k->queryAgent);
  }
  return names;
}

}  // namespace ks::discover::drivers
