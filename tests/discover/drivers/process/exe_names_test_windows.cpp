// The process-based drivers on Windows: servers run as "<name>.exe", and the drivers' names (with
// no ".exe") find them; a java.exe is an Elasticsearch candidate by its command line. Stand-ins
// (ks-test-listener.exe copied under the servers' names) listen on loopback. Wine fills its TCP
// tables without the owning process ids, so there no process has bindings: the test then checks
// what the finder did with each stand-in by its log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../capture.h"
#include "core/fmt.h"
#include "discover/service/builtin.h"
#include "../standin.h"

namespace ks::discover {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProcessDriversWindows, ServersRunAsExeFilesAreFoundByTheirNames) {
  struct Case {
    std::string driver, exe;
    Names cmdline;
    bool candidate;  // found by name and kept by the command line
  } cases[] = {
      {"mysql", "mysqld.exe", {}, true},
      {"mysql", "MariaDBd.EXE", {}, true},
      {"pgsql", "postgres.exe", {}, true},
      {"mongo", "mongos.exe", {}, true},
      {"es", "java.exe", {"-cp", "C:\\es\\lib\\*", "org.elasticsearch.bootstrap.Elasticsearch"}, true},
      {"es", "javaw.exe", {"org.elasticsearch.bootstrap.Elasticsearch"}, false},
      {"mysql", "mysql.exe", {}, false},
  };
  Children children;
  std::vector<Children::StandIn> started;
  for (const Case& c : cases) {
    // Elasticsearch's one REST port, the others on ports the system picks.
    started.push_back(children.StartStandIn(c.exe, {c.exe == "java.exe" ? "4:9200" : "4"}, c.cmdline));
    if (!started.back().proc && c.exe == "java.exe") GTEST_SKIP() << "port 9200 is taken on this machine";
    ASSERT_TRUE(started.back().proc) << c.exe;
  }
  Registry registry;
  RegisterAllDrivers(registry);
  Recorder rec;
  registry.SetRegistrar(std::shared_ptr<Registrar>(std::shared_ptr<Registrar>{}, &rec));
  ASSERT_FALSE(registry.RoundEntries().empty());
  LogCapture logs;
  log::SetLevel(log::kDebug);
  for (auto& e : registry.RoundEntries()) {
    if (e.name == "mysql" || e.name == "pgsql" || e.name == "mongo" || e.name == "es") e.driver->Discover();
  }
  const std::string text = logs.text();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.exe);
    const int pid = started[i].proc->Pid();
    const std::string binds = "127.0.0.1:" + std::to_string(started[i].ports[0]);
    auto h = rec.On(binds);
    if (!c.candidate) {
      EXPECT_FALSE(h);
      EXPECT_THAT(text, Not(HasSubstr(core::Sprintf("bindings found for %s, pid %d", c.exe, pid))));
      continue;
    }
    if (h) {  // a system whose tables name the owners
      EXPECT_EQ(h->host.Type, c.driver);
      EXPECT_EQ(h->agents.size(), 2u);
    } else {
      EXPECT_THAT(text, HasSubstr(core::Sprintf("no bindings found for %s, pid %d", c.exe, pid)));
    }
  }
}

}  // namespace
}  // namespace ks::discover
