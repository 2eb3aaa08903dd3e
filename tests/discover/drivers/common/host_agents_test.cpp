// The agent sets by database kind and query-capture mode.
#include "discover/drivers/common/host_agents.h"

#include <gtest/gtest.h>

namespace ks::discover::drivers {
namespace {

// For MySQL and PostgreSQL, slow-log mode switches the schema or statement option to "false" and
// adds slow-log-source. That source is "local" when log-source is absent, but an empty log-source
// is passed on as empty. Sniff mode adds a query agent after the metrics agent. MongoDB refuses
// slow-log.
TEST(HostAgents, ByKindAndMode) {
  const std::string b = "192.0.2.10:1";
  struct Case {
    const AgentKind* kind;
    StringMap options;
    std::vector<std::pair<std::string, StringMap>> agents;
    std::string error;
  } cases[] = {
      {&kMySQLAgents,
       {{"query-capture", "poll"}},
       {{"ks-mysql-metrics", {{"enable-perf-schema", "true"}, {"binding", b}}}}},
      {&kMySQLAgents,
       {{"query-capture", "slow-log"}},
       {{"ks-mysql-metrics", {{"enable-perf-schema", "false"}, {"binding", b}, {"slow-log-source", "local"}}}}},
      {&kPostgresAgents,
       {{"query-capture", "slow-log"}, {"log-source", ""}},
       {{"ks-pgsql-metrics", {{"enable-stat-stmts", "false"}, {"binding", b}, {"slow-log-source", ""}}}}},
      {&kMongoAgents, {{"query-capture", "poll"}}, {{"ks-mongo-metrics", {{"binding", b}}}}},
      {&kESAgents,
       {{"query-capture", "sniff"}},
       {{"ks-es-metrics", {{"binding", b}}}, {"ks-es-query", {{"binding", b}}}}},
      {&kMongoAgents, {{"query-capture", "slow-log"}}, {}, "bad query capture 'slow-log'"},
      {&kCstarAgents, {{"query-capture", "tail"}}, {}, "bad query capture 'tail'"},
      {&kRedisAgents, {}, {}, "missing option query-capture"},
  };
  for (const Case& c : cases) {
    // The Redis case has no options, so begin() may not be dereferenced there.
    SCOPED_TRACE(c.kind->metricsAgent + " " + (c.options.empty() ? "" : c.options.begin()->second));
    auto got = HostAgents(*c.kind, b, c.options);
    if (!c.error.empty()) {
      EXPECT_EQ(got.err.message(), c.error);
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.message();
    ASSERT_EQ(got.value.size(), c.agents.size());
    for (size_t i = 0; i < c.agents.size(); ++i) {
      // Compared by index, so the order of the agents matters too.
      EXPECT_EQ(got.value[i].Name, c.agents[i].first);
      EXPECT_EQ(got.value[i].Options, c.agents[i].second);
    }
  }
  // The error must match the kind's own error object, not merely carry the same text.
  EXPECT_TRUE(HostAgents(kRedisAgents, b, {}).err.Is(kRedisAgents.errMissingCapture));
  // Adding a kind or an agent changes this total.
  EXPECT_EQ(AllKindAgents().size(), 12u);
}

}  // namespace
}  // namespace ks::discover::drivers
