// The Cassandra driver's round against stand-in servers: copies of the test listener started as a
// "java" with Cassandra's command line (with and without the management agent), as a "java" with
// another program's, and as a "scylla", listening on the ports each case needs. The copies' names
// are unique to the run (the driver's daemon list names them), so that the round looks at no
// other Java or Scylla process of the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../capture.h"
#include "../standin.h"
#include "discover/drivers/cstar/cstar.h"
#include "discover/drivers/cstar/probe.h"
#include "discover/service/registry.h"

namespace ks::discover::cstar {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kJava = "ks" + std::to_string(::getpid()) + "-java";
const std::string kScylla = "ks" + std::to_string(::getpid()) + "-scylla";

class CassandraStandIns : public ::testing::Test {
 protected:
  CassandraStandIns()
      : dir_(fs::temp_directory_path() / ("ks-cstar-" + std::to_string(::getpid()))), saved_(cqlProbeTimeout) {
    fs::create_directories(dir_);
    for (const std::string& name : {kJava, kScylla}) {
      fs::copy_file(KS_TEST_LISTENER_EXE, dir_ / name, fs::copy_options::overwrite_existing);
    }
    cqlProbeTimeout = std::chrono::milliseconds(300);
  }
  ~CassandraStandIns() override {
    procs_.reset();
    cqlProbeTimeout = saved_;
    fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!discover::testing::PortFree(false, 9042) || !discover::testing::PortFree(true, 9042) ||
        !discover::testing::PortFree(false, 7199)) {
      GTEST_SKIP() << "the native-protocol ports are in use on this machine";
    }
  }

  // Starts the stand-in `name` with the command line and the listening families ("4:9042", "4");
  // the ports it listens on, in the order given.
  std::vector<int> Start(const std::string& name, Args cmdline, const Args& families) {
    const fs::path ready = dir_ / ("ready-" + std::to_string(started_++));
    Args args{(dir_ / name).string(), ready.string()};
    args.insert(args.end(), families.begin(), families.end());
    args.insert(args.end(), cmdline.begin(), cmdline.end());
    procs_->Start(args[0], args);
    EXPECT_TRUE(discover::testing::WaitForFile(ready)) << name;
    std::vector<int> ports;
    std::ifstream in(ready);
    for (int p; in >> p;) ports.push_back(p);
    return ports;
  }

  fs::path dir_;
  core::Duration saved_;
  int started_ = 0;
  std::unique_ptr<discover::testing::Processes> procs_ = std::make_unique<discover::testing::Processes>();
};

TEST_F(CassandraStandIns, RoundReportsCassandraAndScyllaByTheirNativeProtocolAddress) {
  const std::string jar = "/usr/share/cassandra/apache-cassandra-3.11.4.jar";
  const Args cassandra{"-cp", "/etc/cassandra:" + jar, "org.apache.cassandra.service.CassandraDaemon"};
  Args managed = cassandra;
  managed.insert(managed.begin(), "-javaagent:/opt/jolokia-jvm-1.6.0-agent.jar=port=8778");

  Start(kJava, cassandra, {"4:9042", "4:7199"});
  // A non-standard port of a stand-in that never answers the probe.
  const int silent = Start(kJava, managed, {"4"}).at(0);
  const int other =
      Start(kJava, {"-cp", "/x/elasticsearch.jar", "org.elasticsearch.bootstrap.Elasticsearch"}, {"6"}).at(0);
  Start(kScylla, {"--options-file", "/etc/scylla/scylla.yaml"}, {"6:9042"});

  Registry registry;
  auto driver = RegisterCstar(registry);
  // The stand-ins are found by the names the daemon list gives.
  ASSERT_FALSE(driver->finder->Options().at("daemon").VarPtr.value()->Set(kJava + "," + kScylla));
  auto recorder = std::make_shared<discover::testing::Recorder>();
  registry.SetRegistrar(recorder);
  discover::testing::LogCapture logs;
  log::SetLevel(log::kDebug);
  driver->Discover();

  for (const std::string bind : {"127.0.0.1:9042", "[::1]:9042"}) {
    auto h = recorder->On(bind);
    ASSERT_TRUE(h) << bind << "\n" << logs.text();
    EXPECT_EQ(h->host.Type, "cstar");
    EXPECT_EQ(h->host.Description, "Cassandra on db1 listening on " + bind);
    EXPECT_EQ(h->host.Options, (StringMap{{"query-capture", "sniff"}}));
    ASSERT_EQ(h->agents.size(), 2u);
    EXPECT_EQ(h->agents[0].Name, "ks-cstar-metrics");
    EXPECT_EQ(h->agents[1].Name, "ks-cstar-query");
    EXPECT_EQ(h->agents[1].Options, (StringMap{{"binding", bind}}));
  }
  // The address on 7199 is dropped before the uuid is made.
  EXPECT_FALSE(recorder->On("127.0.0.1:7199,127.0.0.1:9042"));
  const std::string silentBind = "127.0.0.1:" + std::to_string(silent);
  EXPECT_FALSE(recorder->On(silentBind));
  EXPECT_NE(logs.text().find("bound to " + silentBind + " < rejected: CQL validation failed"), std::string::npos)
      << logs.text();
  EXPECT_FALSE(recorder->On("[::1]:" + std::to_string(other)));
  EXPECT_NE(logs.text().find("cmdline rejected for " + kJava + " [Cassandra]"), std::string::npos) << logs.text();
  // Once, for the one Cassandra without the management agent.
  const std::string line = "found Cassandra without Jolokia jar";
  const size_t first = logs.text().find(line);
  EXPECT_NE(first, std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find(line, first + 1), std::string::npos) << logs.text();
}

}  // namespace
}  // namespace ks::discover::cstar
