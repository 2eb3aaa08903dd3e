// The Redis driver against real servers started by the test on loopback: a plain server, one that
// demands a password, and one in sentinel mode. They are started under a name unique to the run,
// which the round's daemon list gives, so that the round probes no other Redis of the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../capture.h"
#include "../standin.h"
#include "discover/drivers/redis/redis.h"
#include "discover/service/registry.h"

namespace ks::discover::redis {
namespace {

namespace fs = std::filesystem;
using discover::testing::FreePort;

const char* const kRedisServer = "/usr/bin/redis-server";
// The name the servers run under (their argv[0]).
const std::string kName = "ks" + std::to_string(::getpid()) + "-redis-server";

class RedisServers : public ::testing::Test {
 protected:
  RedisServers() : dir_(fs::temp_directory_path() / ("ks-redis-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~RedisServers() override {
    procs_.reset();
    fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!fs::exists(kRedisServer)) GTEST_SKIP() << "redis-server is not installed";
  }

  // Starts redis-server on a free port of 127.0.0.1 with the extra arguments; its bind.
  std::string Start(const std::string& name, std::vector<std::string> extra, bool sentinel = false) {
    const int port = FreePort();
    const fs::path work = dir_ / name;
    fs::create_directories(work);
    std::vector<std::string> args{kName};
    if (sentinel) {
      // A sentinel needs a configuration file it may rewrite.
      std::ofstream(work / "sentinel.conf") << "port " << port << "\nbind 127.0.0.1\n";
      args.push_back((work / "sentinel.conf").string());
      args.push_back("--sentinel");
    } else {
      args.insert(args.end(), {"--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                               "no", "--dir", work.string()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    procs_->Start(kRedisServer, args, work.string());
    const std::string bind = "127.0.0.1:" + std::to_string(port);
    // Ready once it answers at all.
    Pool pool(bind, std::chrono::seconds(1), std::chrono::seconds(1), common::ProbeBudget(std::chrono::seconds(30)));
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
      auto r = pool.Get()->Do({"PING"});
      if (!r.err || r.err.message().find("NOAUTH") != std::string::npos) return bind;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "redis-server " << name << " did not answer on " << bind;
    return bind;
  }

  fs::path dir_;
  std::unique_ptr<discover::testing::Processes> procs_ = std::make_unique<discover::testing::Processes>();
};

TEST_F(RedisServers, PlainAndPasswordServersPassAndASentinelDoesNot) {
  const std::string plain = Start("plain", {});
  const std::string locked = Start("locked", {"--requirepass", "s3cret-pass"});
  const std::string sentinel = Start("sentinel", {}, true);

  EXPECT_EQ(validator(plain).value, plain);
  // The password server answers PING with NOAUTH: found, unprobed further.
  auto c = connect(locked);
  EXPECT_TRUE(c.err.Is(ErrAuthRequired)) << c.err.message();
  EXPECT_EQ(validator(locked).value, locked);
  // The sentinel answers PING but not ECHO.
  EXPECT_FALSE(connect(sentinel).err);
  auto s = validator(sentinel + "," + plain);
  EXPECT_EQ(s.value, "");
  EXPECT_EQ(s.err.message(), "sentinel mode");
  // The wildcard address is probed at the loopback address.
  const std::string wildcard = "0.0.0.0" + plain.substr(plain.find(':'));
  EXPECT_EQ(validator(wildcard).value, wildcard);
}

TEST_F(RedisServers, RoundReportsServersWithTheirAgentsAndSkipsTheSentinel) {
  const std::string plain = Start("plain", {});
  const std::string locked = Start("locked", {"--requirepass", "s3cret-pass"});
  const std::string sentinel = Start("sentinel", {}, true);

  Registry registry;
  auto driver = RegisterRedis(registry);
  ASSERT_FALSE(driver->finder->Options().at("daemon").VarPtr.value()->Set(kName));
  auto recorder = std::make_shared<discover::testing::Recorder>();
  registry.SetRegistrar(recorder);
  discover::testing::LogCapture logs;
  log::SetLevel(log::kDebug);
  driver->Discover();

  for (const std::string& bind : {plain, locked}) {
    auto h = recorder->On(bind);
    ASSERT_TRUE(h) << bind << "\n" << logs.text();
    EXPECT_EQ(h->host.Type, "redis");
    EXPECT_EQ(h->host.Description, "Redis on db1 listening on " + bind);
    EXPECT_EQ(h->host.Options, (StringMap{{"query-capture", "sniff"}}));
    ASSERT_EQ(h->agents.size(), 2u);
    EXPECT_EQ(h->agents[0].Name, "ks-redis-metrics");
    EXPECT_EQ(h->agents[1].Name, "ks-redis-query");
    EXPECT_EQ(h->agents[0].Options, (StringMap{{"binding", bind}}));
  }
  EXPECT_FALSE(recorder->On(sentinel));
  EXPECT_NE(logs.text().find("bound to " + sentinel + " < rejected: sentinel mode"), std::string::npos) << logs.text();
  // The server's password never reaches the log.
  EXPECT_EQ(logs.text().find("s3cret-pass"), std::string::npos);
}

}  // namespace
}  // namespace ks::discover::redis
