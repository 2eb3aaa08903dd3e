// The command line and environment an instance gives its agent.
#include "supervisor/instance/launch_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "supervisor/doubles.h"
#include "supervisor/fake_agent.h"

namespace ks::supervisor::instance {
namespace {

using namespace ks::supervisor::testing;
using ::testing::ElementsAre;

// Checks that agentArgs and agentEnv turn the supervisor's settings into an agent's own. In a
// config list that differs from the defaults, the supervisor's name in each path becomes the
// agent's name, and paths without a file are dropped. When none is left, the option goes too. The
// file tests work in temporary directories, while the environment test changes this process's
// variables and has to put them back.
TEST(AgentArgs, ConfigFileOptionOnlyForAChangedListOfExistingFiles) {
  TempDir d;
  const std::string defaults = "/etc/kestrine/ks-steward.conf,/etc/kestrine/global.conf";
  WriteFile(d / "global.conf", "");
  const std::string both = (d / "ks-steward.conf") + "," + (d / "global.conf");
  struct Case {
    std::string name;
    std::string files;
    std::vector<std::string> createdFirst;
    std::vector<std::string> want;
  } cases[] = {
      {"default list", defaults, {}, {"--host-id=77"}},
      {"explicit but equal to the default", "/etc/kestrine/ks-steward.conf,/etc/kestrine/global.conf", {}, {"--host-id=77"}},
      {"only the shared file exists", both, {}, {"--host-id=77", "--config-file=" + (d / "global.conf")}},
      {"the agent's own file exists too, first",
       both,
       {d / "ks-mysql-query.conf"},
       {"--host-id=77", "--config-file=" + (d / "ks-mysql-query.conf") + "," + (d / "global.conf")}},
      {"no derived file exists", (d / "none.conf") + "," + (d / "ks-steward-x.conf"), {}, {"--host-id=77"}},
      {"blanks are not trimmed", " " + (d / "global.conf"), {}, {"--host-id=77"}},
  };
  // The cases share d, so their order counts: ks-mysql-query.conf must still be missing in the
  // third case and is created by the fourth.
  for (const Case& c : cases) {
    for (const std::string& f : c.createdFirst) WriteFile(f, "");
    TestConfig cfg;
    cfg.configFiles = c.files;
    EXPECT_EQ(agentArgs(cfg, defaults, "ks-mysql-query", 77), c.want) << c.name;
  }
}

TEST(AgentArgs, EveryOccurrenceOfTheAppNameIsReplaced) {
  TempDir d;
  WriteFile(d / "ks-agent-ks-agent.conf", "");
  TestConfig cfg;
  // Replacing just the first occurrence would give ks-agent-ks-steward.conf, which does not exist,
  // and the option would be missing.
  cfg.configFiles = d / "ks-steward-ks-steward.conf";
  EXPECT_THAT(agentArgs(cfg, "", "ks-agent", 1),
              ElementsAre("--host-id=1", "--config-file=" + (d / "ks-agent-ks-agent.conf")));
}

TEST(AgentEnv, SupervisorEnvironmentWithLockAndLogDirectoriesReplaced) {
  SetEnv("KS_LOCK_DIR", "/somewhere/else");
  SetEnv("KS_ENV_MARKER", "kept");
  TestConfig cfg;
  cfg.lockDir = "/var/lock/ks";
  cfg.logDir = "/var/log/ks";
  auto e = agentEnv(cfg);
  EXPECT_EQ(e->Get("KS_LOCK_DIR"), "/var/lock/ks");
  EXPECT_EQ(e->Get("KS_LOG_DIR"), "/var/log/ks");
  EXPECT_EQ(e->Get("KS_ENV_MARKER"), "kept");
  // Resets the process's environment and is also the change that the next agentEnv call must show.
  SetEnv("KS_LOCK_DIR", "");
  SetEnv("KS_ENV_MARKER", "");
  // Read anew for every start.
  EXPECT_EQ(agentEnv(cfg)->Get("KS_ENV_MARKER"), "");
}

}  // namespace
}  // namespace ks::supervisor::instance
