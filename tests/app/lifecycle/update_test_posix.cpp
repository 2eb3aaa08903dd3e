// The executable keeping the host's agents at their releases, end to end: the real binary against
// the simulated API (agent list per poll, releases from its download path), with the fake agent
// installed as the agent programs.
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
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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
using apiclient::testing::Scripted;
using apiclient::testing::SimAPI;
using ::testing::HasSubstr;
using namespace std::chrono_literals;


std::string Md5(const std::string& path) { return fs::exists(path) ? core::Md5Hex(Read(path)) : ""; }

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(KS_STEWARD_EXE) || !defined(KS_FAKE_AGENT_EXE)
    GTEST_SKIP() << "this build does not make the ks-steward executable or the fake agent";
#else
    exe_ = KS_STEWARD_EXE;
    fake_ = Read(KS_FAKE_AGENT_EXE);
#endif
    dir_ = fs::path(::testing::TempDir()) / ("ks_update_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    for (const char* d : {"bin", "dl", "lock", "run", "log"}) fs::create_directories(dir_ / d);
    sim_.SetTokens({kToken});
    selfSum_ = Md5(exe_);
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

  // A release of the fake agent: its bytes with a tag appended (an ELF file ignores the tail),
  // served at /cdn/<name>/<tag>; its checksum.
  std::string Release(const std::string& name, const std::string& tag, bool corrupt = false,
                      std::chrono::milliseconds delay = {}) {
    const std::string bytes = (name == "ks-steward" ? Read(exe_) : fake_) + "\nrelease " + tag + "\n";
    const std::string sum = core::Md5Hex(bytes);
    const std::string served = corrupt ? bytes + "x" : bytes;
    Scripted s;
    s.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(served.size()) + "\r\nConnection: close\r\n\r\n" + served;
    s.delay = delay;
    sim_.Script("GET /cdn/" + name + "/" + tag, s);
    return sum;
  }
  struct Want {
    std::string name, tag, sum;
  };
  // The agent list of the next polls: the supervisor at its running release, and the agents.
  void List(const std::vector<Want>& agents, const Want& self = {}) {
    nlohmann::json data = nlohmann::json::array();
    data.push_back({{"agent", "ks-steward"}, {"targetHost", 1}, {"version", self.sum.empty() ? "1.7.919" : "1.8." + self.tag},
                    {"checksum", self.sum.empty() ? selfSum_ : self.sum},
                    {"cdnPath", "ks-steward/" + (self.tag.empty() ? std::string("self") : self.tag)}, {"running", true},
                    {"isSupervisor", true}});
    for (const Want& w : agents) {
      data.push_back({{"agent", w.name}, {"targetHost", 1}, {"version", "1.0." + w.tag}, {"checksum", w.sum},
                      {"cdnPath", w.name + "/" + w.tag}, {"running", true}});
    }
    Scripted s;
    s.body = nlohmann::json({{"data", data}}).dump();
    s.headers = {{"Content-Type", "application/json"}};
    sim_.Script("GET /hosts/1/agents", s);
  }
  void Start(std::string exe = "") {
    std::vector<std::string> args{exe.empty() ? exe_ : exe,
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
    pid_ = e2e::Spawn(args, dir_, {"KS_FAKE_AGENT_REPORT=" + (dir_ / "report").string(), "KS_FAKE_AGENT_CONTROL=" + (dir_ / "control").string()});
    ASSERT_NE(pid_, 0) << args[0];
  }
  std::string Err() { return Read(dir_ / "err"); }
  size_t Count(const std::string& text) {
    const std::string err = Err();
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until the log holds the text n times.
  bool WaitFor(const std::string& text, size_t n = 1) { return Within(30s, [&] { return Count(text) >= n; }); }
  int Downloads(const std::string& name) {
    int n = 0;
    for (const auto& r : sim_.Requests()) n += r.method == "GET" && r.path.rfind("/cdn/" + name + "/", 0) == 0;
    return n;
  }
  // The running fake agents' pids by the name of the executable each started as.
  std::map<std::string, std::set<int>> Running() {
    std::map<std::string, std::set<int>> out;
    for (const auto& [pid, path] : e2e::AgentStarts(dir_ / "report")) {
      if (!path.empty() && e2e::Alive(pid)) out[fs::path(path).filename().string()].insert(pid);
    }
    return out;
  }
  std::vector<int> AgentPids() {
    std::vector<int> out;
    for (const auto& [name, pids] : Running()) out.insert(out.end(), pids.begin(), pids.end());
    return out;
  }
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Status();
  }
  // The supervisor's exit status (-1 when it did not end within 30 s or not by exiting).
  int Status() { return e2e::WaitExit(pid_); }

  SimAPI sim_{false};
  std::string exe_, fake_, selfSum_;
  fs::path dir_;
  pid_t pid_ = 0;
};

// Cold start, steady state, then a coordinated update of two programs with an untouched third.
TEST_F(Update, ColdStartSteadyStateAndACoordinatedUpdate) {
  const std::string a1 = Release("ks-os-metrics", "1"), b1 = Release("ks-aggregator", "1");
  List({{"ks-os-metrics", "1", a1}, {"ks-aggregator", "1", b1}});
  Start();
  ASSERT_TRUE(WaitFor("all agents are up to date") || WaitFor("installing new agents")) << Err();
  ASSERT_TRUE(Within(30s, [&] { return Running().size() == 2; })) << Err();
  EXPECT_EQ(Downloads("ks-os-metrics"), 1);
  EXPECT_EQ(Downloads("ks-aggregator"), 1);
  EXPECT_EQ(Md5((dir_ / "bin" / "ks-os-metrics.exe").string()), a1);
  EXPECT_EQ(Md5((dir_ / "bin" / "ks-aggregator.exe").string()), b1);
  const auto first = Running();

  // Steady state: polls download nothing and keep the processes.
  ASSERT_TRUE(WaitFor("all agents are up to date", 3)) << Err();
  EXPECT_EQ(Downloads("ks-os-metrics"), 1);
  EXPECT_EQ(Downloads("ks-aggregator"), 1);
  EXPECT_EQ(Running(), first);

  // Both programs move to a new release: one download each, both installed, both restarted.
  const std::string a2 = Release("ks-os-metrics", "2"), b2 = Release("ks-aggregator", "2");
  List({{"ks-os-metrics", "2", a2}, {"ks-aggregator", "2", b2}});
  ASSERT_TRUE(WaitFor("installing new agents")) << Err();
  ASSERT_TRUE(Within(30s, [&] {
    auto now = Running();
    return now.size() == 2 && now != first && now["ks-os-metrics.exe"] != first.at("ks-os-metrics.exe") &&
           now["ks-aggregator.exe"] != first.at("ks-aggregator.exe");
  })) << Err();
  EXPECT_EQ(Downloads("ks-os-metrics"), 2);
  EXPECT_EQ(Downloads("ks-aggregator"), 2);
  EXPECT_EQ(Md5((dir_ / "bin" / "ks-os-metrics.exe").string()), a2);
  EXPECT_EQ(Md5((dir_ / "bin" / "ks-aggregator.exe").string()), b2);
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "ks-os-metrics.exe.bak"));

  EXPECT_EQ(Stop(), 0) << Err();
}

// One bad download: nothing installed, the old releases keep running.
TEST_F(Update, OneBadDownloadInstallsNothing) {
  const std::string a1 = Release("ks-os-metrics", "1"), b1 = Release("ks-aggregator", "1");
  List({{"ks-os-metrics", "1", a1}, {"ks-aggregator", "1", b1}});
  Start();
  ASSERT_TRUE(Within(30s, [&] { return Running().size() == 2; })) << Err();
  const auto first = Running();

  const std::string a2 = Release("ks-os-metrics", "2"), b2 = Release("ks-aggregator", "2", true);
  List({{"ks-os-metrics", "2", a2}, {"ks-aggregator", "2", b2}});
  ASSERT_TRUE(WaitFor("aborting agents update")) << Err();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Md5((dir_ / "bin" / "ks-os-metrics.exe").string()), a1);
  EXPECT_EQ(Md5((dir_ / "bin" / "ks-aggregator.exe").string()), b1);
  EXPECT_EQ(Running(), first);
  EXPECT_EQ(Count("installing new agents"), 1u);  // the cold start's
  EXPECT_EQ(Stop(), 0) << Err();
}

// A stop while a download runs: the supervisor ends within a few seconds, its agents killed,
// nothing installed.
TEST_F(Update, AStopDuringADownloadEndsTheRunPromptly) {
  const std::string a1 = Release("ks-os-metrics", "1", false, 8s);
  List({{"ks-os-metrics", "1", a1}});
  Start();
  ASSERT_TRUE(WaitFor("starting download of ks-os-metrics")) << Err();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(), 0) << Err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "ks-os-metrics.exe"));
  EXPECT_THAT(Err(), ::testing::Not(HasSubstr("installing new agents")));
}

// An instance that left the list is killed: TERM, then KILL after the delay for an agent that
// ignores TERM; the other instance keeps its process.
TEST_F(Update, RemovalKillsATermIgnorer) {
  std::ofstream(dir_ / "control") << "ignore-term\nrun\n";
  const std::string a1 = Release("ks-os-metrics", "1"), b1 = Release("ks-aggregator", "1");
  List({{"ks-os-metrics", "1", a1}, {"ks-aggregator", "1", b1}});
  Start();
  ASSERT_TRUE(Within(30s, [&] { return Running().size() == 2; })) << Err();
  const auto first = Running();
  const int gone = *first.at("ks-aggregator.exe").begin();

  List({{"ks-os-metrics", "1", a1}});
  ASSERT_TRUE(WaitFor("removing instance ks-aggregator(1)")) << Err();
  ASSERT_TRUE(Within(10s, [&] { return Read(dir_ / "report").find("signal 15 " + std::to_string(gone)) != std::string::npos; }));
  const auto termed = std::chrono::steady_clock::now();
  EXPECT_TRUE(Within(2s, [&] { return Running().count("ks-aggregator.exe") == 1; }));  // TERM ignored
  ASSERT_TRUE(Within(15s, [&] { return Running().count("ks-aggregator.exe") == 0; })) << Err();
  EXPECT_GE(std::chrono::steady_clock::now() - termed, 4s);
  EXPECT_EQ(Running().at("ks-os-metrics.exe"), first.at("ks-os-metrics.exe"));
  std::ofstream(dir_ / "control") << "run\n";
  EXPECT_EQ(Stop(), 0) << Err();
}

// Self-update: the supervisor, run from its install path, installs its new release and ends with
// status 31, its pid file gone and its agents running; started again from there, it kills those
// agents as unmanaged, starts its own, and does not restart again.
TEST_F(Update, SelfUpdateRestartsWithStatus31AndTheNewReleaseSettles) {
  const fs::path installed = dir_ / "bin" / "ks-steward.exe";
  fs::copy_file(exe_, installed);
  const std::string a1 = Release("ks-os-metrics", "1"), b1 = Release("ks-aggregator", "1");
  List({{"ks-os-metrics", "1", a1}, {"ks-aggregator", "1", b1}});
  Start(installed.string());
  ASSERT_TRUE(Within(30s, [&] { return Running().size() == 2; })) << Err();
  ASSERT_TRUE(fs::exists(dir_ / "run" / "ks-steward.pid"));
  const auto first = Running();

  const std::string s2 = Release("ks-steward", "2");
  List({{"ks-os-metrics", "1", a1}, {"ks-aggregator", "1", b1}}, {"ks-steward", "2", s2});
  EXPECT_EQ(Status(), 31) << Err();
  EXPECT_THAT(Err(), HasSubstr("supervisor restart required: hash("));
  EXPECT_THAT(Err(), HasSubstr("restarting to version 1.8.2 (" + s2 + ")"));
  EXPECT_FALSE(fs::exists(dir_ / "run" / "ks-steward.pid"));
  EXPECT_EQ(Md5(installed.string()), s2);
  EXPECT_EQ(Running(), first);

  Start(installed.string());
  ASSERT_TRUE(Within(30s, [&] {
    auto now = Running();
    return now.size() == 2 && now["ks-os-metrics.exe"] != first.at("ks-os-metrics.exe") &&
           now["ks-aggregator.exe"] != first.at("ks-aggregator.exe");
  })) << Err();
  EXPECT_THAT(Err(), HasSubstr("unable to adopt pid " + std::to_string(*first.at("ks-os-metrics.exe").begin())));
  ASSERT_TRUE(WaitFor("all agents are up to date", 2)) << Err();
  EXPECT_THAT(Err(), ::testing::Not(HasSubstr("supervisor restart required")));
  EXPECT_EQ(Stop(), 0) << Err();
}

}  // namespace
}  // namespace ks::app
