// The long-lived agent's start-up statuses, pid file, signals and stop events, run as child
// processes against the simulated API on loopback (plain HTTP).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../api-client/sim_api.h"
#include "run_posix.h"

extern char** environ;

namespace ks::app {
namespace {

using e2e::kToken;
using e2e::Read;
using e2e::Within;

using apiclient::testing::Scripted;
using apiclient::testing::SimAPI;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef KS_STEWARD_EXE
    GTEST_SKIP() << "this build does not make the ks-steward executable";
#else
    exe_ = KS_STEWARD_EXE;
#endif
    dir_ = std::filesystem::path(::testing::TempDir()) / ("ks_agent_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    sim_.SetTokens({kToken});
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args{exe_,
                                  "-api-token=" + kToken,
                                  "-api-uri=" + sim_.base(),
                                  "-lock-dir=" + (dir_ / "lock").string(),
                                  "-download-dir=" + (dir_ / "dl").string(),
                                  "-agent-install-dir=" + (dir_ / "bin").string(),
                                  "-pid-dir=" + (dir_ / "run").string(),
                                  "-log-dir=" + (dir_ / "log").string(),
                                  "-log-type=stderr"};
    const auto& off = e2e::NoDiscovery(exe_, dir_);
    args.insert(args.end(), off.begin(), off.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Starts the agent (standard error to a file; a prefix such as flock runs it).
  void Start(std::vector<std::string> args) {
    pid_ = e2e::Spawn(args, dir_);
    ASSERT_NE(pid_, 0) << args[0];
  }
  std::string Err() { return Read(dir_ / "err"); }
  // Waits (up to 30 s) until standard error holds the text.
  bool WaitFor(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit status (-1 when it did not end within 30 s or not by exiting).
  int Status() { return e2e::WaitExit(pid_); }
  int Run(std::vector<std::string> args) {
    Start(std::move(args));
    return Status();
  }
  // Whether the run reaches the supervisor within 30 s.
  bool Supervising() { return WaitFor("supervisor started;"); }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) {
      if (r.method == "POST" && r.path == "/events") out.push_back(r.inflated);
    }
    return out;
  }

  SimAPI sim_{false};
  std::string exe_;
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

TEST_F(Agent, LockHeldByAnotherProcessEndsWithFive) {
  std::filesystem::create_directories(dir_ / "lock");
  std::vector<std::string> args = Args({});
  args.insert(args.begin(), {"flock", "-x", (dir_ / "lock" / "ks-steward").string()});
  EXPECT_EQ(Run(args), 5);
  EXPECT_THAT(Err(), ::testing::EndsWith("another instance appears to be running\n"));
}

TEST_F(Agent, LogOutputsThatCannotBeSetUpEndWithSix) {
  EXPECT_EQ(Run(Args({"-log-type=syslog"})), 6);
  EXPECT_THAT(Err(), ::testing::EndsWith("syslog unsupported\n"));
  EXPECT_EQ(Run(Args({"-log-type=File"})), 6);
  EXPECT_THAT(Err(), ::testing::EndsWith("illegal value for log-type: File\n"));
}

TEST_F(Agent, ApiThatNeverAnswersEndsWithSevenAfterEveryTry) {
  sim_.Script("HEAD /ping", Scripted{500, {}, ""});
  EXPECT_EQ(Run(Args({"-startup-network-retries=2", "-startup-network-retry-interval=10ms"})), 7);
  size_t pings = 0;
  for (const auto& r : sim_.Requests()) pings += r.method == "HEAD" && r.path == "/ping";
  EXPECT_EQ(pings, 3u);
  EXPECT_THAT(Err(), HasSubstr("error reaching API: "));
  EXPECT_THAT(Err(), HasSubstr("[WARN] pid["));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "ks-steward.pid"));
}

// A deactivated account or host at any request of the start-up ends the run as a stop does, with
// status 0 (the service manager does not start it again); a plain 401 keeps its rule: the ping's
// tries run out (7).
TEST_F(Agent, DeactivatedAtStartUpEndsWithZero) {
  const Scripted deactivated{401, {{"X-KS-Status-Reason", "deactivated"}}, R"({"error":"deactivated"})"};
  struct Case {
    std::string key;
    Scripted answer;
    int status;
    std::string line;
  } cases[] = {
      {"HEAD /ping", Scripted{401, {}, R"({"error":"unauthorized"})"}, 7, "error reaching API: "},
      {"HEAD /ping", deactivated, 0, "access unauthorized; stopping service\n"},
      {"GET /hosts", deactivated, 0, "access unauthorized; stopping service\n"},
      {"POST /hosts", deactivated, 0, "access unauthorized; stopping service\n"},
      {"PUT /hosts/1/agents", deactivated, 0, "access unauthorized; stopping service\n"},
  };
  // Each request before the deactivated one is answered as the API would.
  const std::vector<std::pair<std::string, Scripted>> before{
      {"HEAD /ping", Scripted{200, {}, ""}},
      {"GET /hosts", Scripted{200, {}, R"({"data":[]})"}},
      {"POST /hosts", Scripted{200, {}, R"({"id":1,"type":"os"})"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.answer.status));
    for (const auto& [key, answer] : before) sim_.Script(key, answer);
    sim_.Script(c.key, c.answer);
    EXPECT_EQ(Run(Args({"-startup-network-retries=0"})), c.status) << Err();
    EXPECT_THAT(Err(), HasSubstr(c.line));
    EXPECT_THAT(Err(), ::testing::Not(HasSubstr("[FATAL]")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "ks-steward.pid"));
  }
}

TEST_F(Agent, ReachesTheApiOnTheThirdTryThenRunsUntilStopped) {
  sim_.Script("HEAD /ping", Scripted{503, {}, ""});
  Start(Args({"-startup-network-retries=2", "-startup-network-retry-interval=1s"}));
  ASSERT_TRUE(sim_.Wait(2));
  sim_.Script("HEAD /ping", Scripted{200, {}, ""});
  ASSERT_TRUE(WaitFor("Reached API on try 3; ")) << Err();
  ASSERT_TRUE(Supervising()) << Err();
  EXPECT_EQ(Read(dir_ / "run" / "ks-steward.pid"), std::to_string(pid_) + "\n");
  ::kill(pid_, SIGINT);
  EXPECT_EQ(Status(), 0) << Err();
  EXPECT_THAT(Err(), HasSubstr("supervisor termination requested"));
  EXPECT_THAT(Err(), HasSubstr("ks-steward version "));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "ks-steward.pid"));
  EXPECT_THAT(Events(), ::testing::Contains(::testing::AllOf(
                            HasSubstr("Agent Shutdown"), HasSubstr(" stopped: signal received (interrupt)"),
                            HasSubstr("\"ks-steward "))));
}

TEST_F(Agent, TerminateStopsTheServiceWithItsOwnStopEvent) {
  Start(Args({}));
  ASSERT_TRUE(Supervising()) << Err();
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Status(), 0) << Err();
  EXPECT_THAT(Err(), HasSubstr("service termination requested"));
  EXPECT_THAT(Events(), ::testing::Contains(::testing::AllOf(
                            HasSubstr("Agent Shutdown"), HasSubstr("service "),
                            HasSubstr(" stopped: signal received (terminated)"))));
}

TEST_F(Agent, SkipCertsSaysOnceAtTheStartWhatItTurnsOff) {
  // An API over TLS with a certificate that nothing here trusts: reached only with -skip-certs,
  // and then the start says so once.
  SimAPI untrusted;
  untrusted.SetTokens({kToken});
  const std::string api = "-api-uri=" + untrusted.base();
  EXPECT_EQ(Run(Args({api, "-startup-network-retries=0"})), 7);
  EXPECT_THAT(Err(), HasSubstr("error reaching API: "));
  EXPECT_THAT(Err(), ::testing::Not(HasSubstr("skip-certs")));

  Start(Args({api, "-skip-certs"}));
  ASSERT_TRUE(WaitFor("looking for host") || WaitFor("OS host not found")) << Err();
  const pid_t pid = pid_;
  ::kill(pid_, SIGTERM);
  Status();
  const std::string err = Err();
  const std::string line = "[WARN] pid[" + std::to_string(pid) + "] skip-certs is on: no server certificate and no host name is checked";
  EXPECT_THAT(err, HasSubstr(line));
  EXPECT_EQ(err.find("skip-certs"), err.rfind("skip-certs")) << err;
}

TEST_F(Agent, StartupEventComesFirstAndOptionsOfTheApiYieldToTheCommandLine) {
  // The API's options for the program: one the command line also sets.
  sim_.Script("GET /hosts/1/agents/ks-steward/config",
              Scripted{200, {{"Content-Type", "application/json"}}, R"({"log-level":"6","lookup-retry-interval":"7s"})"});
  Start(Args({"-log-level=4"}));
  ASSERT_TRUE(Supervising()) << Err();
  ::kill(pid_, SIGINT);
  EXPECT_EQ(Status(), 0);
  std::vector<std::string> events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.front(), HasSubstr("Agent Startup"));
  std::string report;
  for (const auto& r : sim_.Requests()) {
    if (r.method == "PUT" && r.path == "/hosts/1/agents/ks-steward/config/current") report = r.inflated;
  }
  EXPECT_THAT(report, HasSubstr(R"("log-level":{"value":"4","source":"cmdline"})"));
  EXPECT_THAT(report, HasSubstr(R"("lookup-retry-interval":{"value":"7s","source":"api"})"));
  EXPECT_THAT(Err(), HasSubstr("log level set to INFO"));
}

TEST_F(Agent, ProfilingOptionMalformedWarnsAndValidUploadsProfiles) {
  Start(Args({"-profiling=cpu"}));
  ASSERT_TRUE(WaitFor("[WARN] pid[")) << Err();
  EXPECT_TRUE(WaitFor("prof: option 'cpu' isn't type/duration\n")) << Err();
  ASSERT_TRUE(Supervising()) << Err();
  ::kill(pid_, SIGINT);
  EXPECT_EQ(Status(), 0) << Err();

  Start(Args({"-profiling=heap/200ms"}));
  ASSERT_TRUE(WaitFor("will send heap profile every 200ms")) << Err();
  bool uploaded = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !uploaded && std::chrono::steady_clock::now() < end;) {
    for (const auto& r : sim_.Requests()) {
      if (r.method == "POST" && r.path == "/hosts/1/agents/ks-steward/profiles/heap" && r.inflated.size() > 2) {
        uploaded = true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(uploaded);
  ::kill(pid_, SIGINT);
  EXPECT_EQ(Status(), 0) << Err();
}

}  // namespace
}  // namespace ks::app
