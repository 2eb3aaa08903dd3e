// The remote commands end to end: the real binary against the simulated API, with the fake agent
// installed as the operating-system agent ks-os-metrics. The API queues commands per agent; the
// agent list says which agents have some pending.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../../api-client/sim_api.h"
#include "run_posix.h"
#include "core/hash.h"

extern char** environ;

namespace ks::app {
namespace {

using e2e::kToken;
using e2e::Read;
using e2e::Within;

namespace fs = std::filesystem;
using apiclient::testing::Recorded;
using apiclient::testing::Scripted;
using apiclient::testing::SimAPI;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kAgent = "ks-os-metrics";

// A command as the API lists it.
struct Cmd {
  uint64_t id;
  std::string text;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(KS_STEWARD_EXE) || !defined(KS_FAKE_AGENT_EXE)
    GTEST_SKIP() << "this build does not make the ks-steward executable or the fake agent";
#else
    exe_ = KS_STEWARD_EXE;
    fake_ = Read(KS_FAKE_AGENT_EXE);
#endif
    dir_ = fs::path(::testing::TempDir()) / ("ks_commands_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    for (const char* d : {"bin", "dl", "lock", "run", "log"}) fs::create_directories(dir_ / d);
    sim_.SetTokens({kToken});
    Scripted s;
    sum_ = core::Md5Hex(fake_);
    s.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(fake_.size()) + "\r\nConnection: close\r\n\r\n" + fake_;
    sim_.Script("GET /cdn/" + kAgent + "/1", s);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int pid : AgentPids()) ::kill(pid, SIGKILL);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The agent list of the next polls: the supervisor and, unless withAgent is off, ks-os-metrics
  // for host 1, each with the commands-pending count given.
  void List(int selfPending, int agentPending, bool withAgent = true) {
    nlohmann::json data = nlohmann::json::array();
    data.push_back({{"agent", "ks-steward"}, {"targetHost", 1}, {"version", "1.7.919"},
                    {"checksum", core::Md5Hex(Read(exe_))}, {"cdnPath", "ks-steward/self"}, {"running", true},
                    {"isSupervisor", true}, {"commandsPending", selfPending}});
    if (withAgent) {
      data.push_back({{"agent", kAgent}, {"targetHost", 1}, {"version", "1.0.1"}, {"checksum", sum_},
                      {"cdnPath", kAgent + "/1"}, {"running", true}, {"commandsPending", agentPending}});
    }
    Scripted s;
    s.body = nlohmann::json({{"data", data}}).dump();
    s.headers = {{"Content-Type", "application/json"}};
    sim_.Script("GET /hosts/1/agents", s);
  }
  // gate: the commands' answer waits until it returns.
  void Queue(const std::string& agent, const std::vector<Cmd>& cmds, std::function<void()> gate = {}) {
    nlohmann::json data = nlohmann::json::array();
    for (const Cmd& c : cmds) data.push_back({{"id", c.id}, {"command", c.text}});
    Scripted s;
    s.body = nlohmann::json({{"data", data}}).dump();
    s.headers = {{"Content-Type", "application/json"}};
    s.gate = std::move(gate);
    sim_.Script("GET /hosts/1/agents/" + agent + "/commands", s);
  }
  void Start() {
    std::vector<std::string> args{exe_,
                                  "-api-token=" + kToken,
                                  "-api-uri=" + sim_.base(),
                                  "-cdn-uri=http://127.0.0.1:" + std::to_string(sim_.port()) + "/cdn/",
                                  "-agent-install-dir=" + (dir_ / "bin").string(),
                                  "-download-dir=" + (dir_ / "dl").string(),
                                  "-lock-dir=" + (dir_ / "lock").string(),
                                  "-pid-dir=" + (dir_ / "run").string(),
                                  "-log-dir=" + (dir_ / "log").string(),
                                  "-config-poll-interval=1s",
                                  "-log-type=stderr"};
    const auto& off = e2e::NoDiscovery(exe_, dir_);
    args.insert(args.end(), off.begin(), off.end());
    pid_ = e2e::Spawn(args, dir_, {"KS_FAKE_AGENT_REPORT=" + (dir_ / "report").string()});
    ASSERT_NE(pid_, 0) << args[0];
  }
  std::string Err() { return Read(dir_ / "err"); }
  // The agent-list reads the API has received.
  size_t ListReads() {
    size_t n = 0;
    for (const Recorded& r : sim_.Requests()) n += r.method == "GET" && r.path == "/hosts/1/agents";
    return n;
  }
  // The running fake agents' pids (from the report of their starts).
  std::vector<int> AgentPids() {
    std::vector<int> out;
    for (const auto& [pid, exe] : e2e::AgentStarts(dir_ / "report")) {
      if (e2e::Alive(pid)) out.push_back(pid);
    }
    return out;
  }
  // The one running agent's pid, once there is exactly one (0 after 30 s without).
  int AgentPid(int other = 0) {
    int pid = 0;
    Within(30s, [&] {
      std::vector<int> pids = AgentPids();
      pid = pids.size() == 1 && pids[0] != other ? pids[0] : 0;
      return pid != 0;
    });
    return pid;
  }
  // The first result reported for each command id of agent, in the order of the reports.
  std::vector<std::pair<std::string, std::string>> Results(const std::string& agent) {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> seen;
    const std::string prefix = "/hosts/1/agents/" + agent + "/commands/";
    for (const Recorded& r : sim_.Requests()) {
      if (r.method != "PUT" || r.path.rfind(prefix, 0) != 0) continue;
      const std::string id = r.path.substr(prefix.size());
      if (!seen.insert(id).second) continue;
      nlohmann::json body = nlohmann::json::parse(r.inflated);
      EXPECT_EQ(std::to_string(body.value("id", uint64_t{0})), id);
      out.emplace_back(id, body.value("result", std::string("<none>")));
    }
    return out;
  }
  bool WaitResults(const std::string& agent, size_t n) {
    return Within(30s, [&] { return Results(agent).size() >= n; });
  }
  // Index of the first request matching, -1 when none.
  int IndexOf(const std::string& method, const std::string& path, const std::string& query = "") {
    std::vector<Recorded> all = sim_.Requests();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].method == method && all[i].path == path && (query.empty() || all[i].query == query)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  const Recorded* Find(std::vector<Recorded>& all, const std::string& method, const std::string& path,
                       const std::string& query) {
    for (const Recorded& r : all) {
      if (r.method == method && r.path == path && r.query == query) return &r;
    }
    return nullptr;
  }
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Status();
  }
  int Status() { return e2e::WaitExit(pid_); }

  SimAPI sim_{false};
  std::string exe_, fake_, sum_;
  fs::path dir_;
  pid_t pid_ = 0;
};

TEST_F(Commands, FetchlogUploadsTheTailAndCommandsAnswerInListOrder) {
  const std::string agentLog = "0123456789abcdefghij";
  std::ofstream(dir_ / "log" / (kAgent + ".log"), std::ios::binary) << agentLog;
  std::ofstream(dir_ / "log" / "ks-steward.log", std::ios::binary) << "the supervisor's own log\n";
  Queue(kAgent, {{1, "fetchlog 5 7"},
                 {2, "FETCHLOG 5"},
                 {3, "   "},
                 {4, "  fetchlog   18446744073709551615  "},
                 {5, "nosuch x"},
                 {6, "fetchlog 5 -1"}});
  Queue("ks-steward", {{9, "fetchlog 100 3"}});
  List(1, 1);
  Start();
  ASSERT_TRUE(WaitResults(kAgent, 6)) << Err();
  ASSERT_TRUE(WaitResults("ks-steward", 1)) << Err();
  List(0, 0);
  using R = std::pair<std::string, std::string>;
  EXPECT_THAT(Results(kAgent), ::testing::ElementsAre(R{"1", ""}, R{"2", "unknown command"}, R{"3", "empty command"},
                                                      R{"4", ""}, R{"5", "unknown command"},
                                                      R{"6", "invalid id for fetchlog: -1"}));
  EXPECT_THAT(Results("ks-steward"), ::testing::ElementsAre(R{"9", ""}));

  std::vector<Recorded> all = sim_.Requests();
  const Recorded* tail = Find(all, "POST", "/hosts/1/agents/" + kAgent + "/log", "id=7");
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->inflated, "fghij");
  EXPECT_EQ(tail->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(tail->Header("Content-Type"), "text/plain");
  EXPECT_LT(IndexOf("POST", "/hosts/1/agents/" + kAgent + "/log", "id=7"),
            IndexOf("PUT", "/hosts/1/agents/" + kAgent + "/commands/1"));
  // A byte count beyond any file sends the whole file.
  const Recorded* whole = Find(all, "POST", "/hosts/1/agents/" + kAgent + "/log", "id=0");
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->inflated, agentLog);
  // The supervisor's own log, without asking the API for a configuration.
  const Recorded* own = Find(all, "POST", "/hosts/1/agents/ks-steward/log", "id=3");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->inflated, "the supervisor's own log\n");
  EXPECT_EQ(IndexOf("GET", "/hosts/1/agents/ks-steward/config/current"), -1);
  EXPECT_NE(IndexOf("GET", "/hosts/1/agents/" + kAgent + "/config/current"), -1);
  EXPECT_THAT(Err(), HasSubstr("unknown command: \"FETCHLOG\""));
  EXPECT_THAT(Err(), HasSubstr("command failed: invalid id for fetchlog: \"-1\""));

  // A link planted at the log's name: refused, and the file it leads to is not sent.
  const fs::path ownLog = dir_ / "log" / "ks-steward.log";
  std::ofstream(dir_ / "secret", std::ios::binary) << "not a log\n";
  fs::remove(ownLog);
  fs::create_symlink(dir_ / "secret", ownLog);
  Queue("ks-steward", {{10, "fetchlog 100 4"}});
  List(1, 0);
  ASSERT_TRUE(WaitResults("ks-steward", 2)) << Err();
  List(0, 0);
  EXPECT_THAT(Results("ks-steward"),
              ::testing::ElementsAre(R{"9", ""}, R{"10", "error opening " + ownLog.string() + ": open " + ownLog.string() +
                                                             ": too many levels of symbolic links"}));
  EXPECT_EQ(IndexOf("POST", "/hosts/1/agents/ks-steward/log", "id=4"), -1);
  EXPECT_EQ(Stop(), 0) << Err();
}

TEST_F(Commands, KillprocChecksNameAndHostThroughTheFoundProcess) {
  List(0, 0);
  Start();
  const int pid = AgentPid();
  ASSERT_NE(pid, 0) << Err();
  // A pid that is gone: a child that has been waited for.
  pid_t gone = 0;
  char prog[] = "true";
  char* argv[] = {prog, nullptr};
  ASSERT_EQ(posix_spawnp(&gone, "true", nullptr, nullptr, argv, environ), 0);
  ::waitpid(gone, nullptr, 0);

  const std::string p = std::to_string(pid);
  Queue(kAgent, {{1, "killproc " + kAgent + ".exe 2 " + p},
                 {2, "killproc " + kAgent + " 1 " + p},
                 {3, "killproc x 0 0"},
                 {4, "killproc x 0 -1"},
                 {5, "killproc " + kAgent + ".exe 1 " + std::to_string(gone)},
                 {6, "killproc " + kAgent + ".exe 1 " + p}});
  List(0, 1);
  ASSERT_TRUE(WaitResults(kAgent, 6)) << Err();
  List(0, 0);
  using R = std::pair<std::string, std::string>;
  EXPECT_THAT(Results(kAgent),
              ::testing::ElementsAre(R{"1", "bad host 2 for pid " + p + "; running with 1"},
                                     R{"2", "wrong process name in killproc: pid " + p + " is " + kAgent + ".exe, not " + kAgent},
                                     R{"3", "invalid pid for killproc: 0"}, R{"4", "invalid pid for killproc: -1"},
                                     R{"5", ""}, R{"6", ""}));
  EXPECT_THAT(Err(), HasSubstr("unable to find pid " + std::to_string(gone)));
  EXPECT_THAT(Err(), HasSubstr("instructed to kill \"" + kAgent + ".exe\", pid " + p + ", host 1"));
  // Killed, and its manager starts it again.
  const int next = AgentPid(pid);
  EXPECT_NE(next, 0) << Err();
  EXPECT_EQ(Stop(), 0) << Err();
}

TEST_F(Commands, StacktraceLeavesTheTraceInTheAgentsLogAndTheAgentIsRestarted) {
  List(0, 0);
  Start();
  const int pid = AgentPid();
  ASSERT_NE(pid, 0) << Err();
  Queue(kAgent, {{1, "sampling reset"}, {2, "stacktrace now"}, {3, "stacktrace"}});
  List(0, 1);
  ASSERT_TRUE(WaitResults(kAgent, 3)) << Err();
  List(0, 0);
  using R = std::pair<std::string, std::string>;
  EXPECT_THAT(Results(kAgent), ::testing::ElementsAre(R{"1", "sampling [" + kAgent + " 1] [reset]: invalid agent"},
                                                      R{"2", "stacktrace [" + kAgent + " 1]: invalid args [now]"},
                                                      R{"3", ""}));
  const std::string log = Read(dir_ / "log" / (kAgent + ".log"));
  EXPECT_THAT(log, HasSubstr("abort " + std::to_string(pid) + "\ntrace main.loop()\ntrace main.main()\n"));
  EXPECT_NE(AgentPid(pid), 0) << Err();
  EXPECT_EQ(Stop(), 0) << Err();
}

// A command that meets an instance after its removal began but before it left the supervisor's
// map finds it without a process ("cannot determine pid: unmanaged"); once it has left the map
// the command finds no instance. The test holds the commands' answer until the latter: until a
// poll has read the agent list after "removing instance" was logged, which the supervisor does
// only once the check that removes the instance has ended.
TEST_F(Commands, CommandsOfAnInstanceRemovedMeanwhileFindNoInstance) {
  List(0, 1);
  // (The gate may outlive the test's fixture when the test fails: it shares only its flag.)
  auto removed = std::make_shared<std::atomic<bool>>(false);
  Queue(kAgent, {{1, "stacktrace"}, {2, "sampling enable"}}, [removed] { Within(60s, [&] { return removed->load(); }); });
  Start();
  // The notice follows the instance's start in the same poll; the next poll removes it.
  ASSERT_TRUE(Within(30s, [&] { return Err().find(kAgent + "(1): started new process") != std::string::npos; })) << Err();
  List(0, 0, false);
  ASSERT_TRUE(Within(30s, [&] { return Err().find("removing instance " + kAgent + "(1)") != std::string::npos; })) << Err();
  const size_t listReads = ListReads();
  ASSERT_TRUE(Within(30s, [&] { return ListReads() > listReads; })) << Err();
  removed->store(true);
  ASSERT_TRUE(WaitResults(kAgent, 2)) << Err();
  const std::string err = Err();
  ASSERT_LT(err.find("removing instance " + kAgent + "(1)"), err.find("command for " + kAgent + "(1): \"stacktrace"))
      << err;
  using R = std::pair<std::string, std::string>;
  EXPECT_THAT(Results(kAgent),
              ::testing::ElementsAre(R{"1", "stacktrace [" + kAgent + " 1]: cannot find instance: unknown instance"},
                                     R{"2", "sampling [" + kAgent + " 1] [enable]: invalid agent"}));
  EXPECT_EQ(Stop(), 0) << Err();
}

TEST_F(Commands, ShutdownReportsItsResultThenTheSupervisorStops) {
  Queue(kAgent, {{1, "shutdown"}});
  Queue("ks-steward", {{7, "shutdown a b"}, {8, "shutdown maybe"}, {9, "shutdown false"}});
  List(0, 1);
  Start();
  ASSERT_TRUE(WaitResults(kAgent, 1)) << Err();
  List(1, 0);
  EXPECT_EQ(Status(), 0) << Err();
  using R = std::pair<std::string, std::string>;
  EXPECT_THAT(Results(kAgent), ::testing::ElementsAre(R{"1", "shutdown valid only for the supervisor"}));
  EXPECT_THAT(Results("ks-steward"), ::testing::ElementsAre(R{"7", "invalid number of arguments for shutdown"},
                                                            R{"8", "wrong argument for shutdown: maybe"}, R{"9", ""}));
  int stopEvent = -1;
  std::vector<Recorded> all = sim_.Requests();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].method == "POST" && all[i].path == "/events" &&
        all[i].inflated.find(" stopped: requested from API") != std::string::npos) {
      stopEvent = static_cast<int>(i);
    }
  }
  ASSERT_GE(stopEvent, 0);
  EXPECT_LT(IndexOf("PUT", "/hosts/1/agents/ks-steward/commands/9"), stopEvent);
  EXPECT_FALSE(fs::exists(dir_ / "run" / "ks-steward.pid"));
  EXPECT_TRUE(AgentPids().empty());
}

}  // namespace
}  // namespace ks::app
