// The kill protocol of an instance whose agent ignores the terminate request (Linux: a Windows
// agent cannot ignore it), and the threads of running agents (Linux, where this process's threads
// are listed in /proc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>


#include "core/clock.h"
#include "provider/file/file.h"
#include "provider/ps/test_threads.h"
#include "supervisor/doubles.h"
#include "supervisor/fake_agent.h"
#include "supervisor/instance/instance.h"
#include "supervisor/instance/turns.h"
#include "supervisor/log_capture.h"

namespace ks::supervisor::instance {
namespace {

using namespace ks::supervisor::testing;
using namespace std::chrono_literals;
using provider::ps::testing::ThreadsOfThisProcess;

// The fake agent, with its control text, as the program of instances whose lock files are in a
// fresh directory.
struct FakeAgentProgram {
  explicit FakeAgentProgram(const std::string& control) : a(d), agentEnv(a) {
    a.Control(control);
    cfg->lockDir = d / "locks";
  }
  TempDir d;
  FakeAgent a;
  FakeAgent::Env agentEnv;
  std::shared_ptr<TestProgram> prg = std::make_shared<TestProgram>(FakeAgentExe());
  std::shared_ptr<TestConfig> cfg = std::make_shared<TestConfig>();
};

TEST(InstanceKillLinux, TerminateThenForcedKillAfterSixSecondsAndTheManagerLeaves) {
  FakeAgentProgram agent("ignore-term\nrun\n");
  FakeAgent& a = agent.a;
  core::FakeClock clock;
  core::ScopedClock use(clock);
  LogCapture logs;
  auto inst = NewInstance("ks-fake", 9, agent.prg, nullptr, agent.cfg, false);
  inst->Manage();
  ASSERT_TRUE(Eventually([&] { return a.Starts() == 1; }));
  ASSERT_TRUE(Eventually([&] { return !inst->Pid().err; }));
  const int pid = inst->Pid().value;

  std::optional<process::DeathSignal> death = inst->Kill();
  ASSERT_TRUE(death.has_value());
  EXPECT_FALSE(inst->Managed());
  EXPECT_TRUE(logs.Has("stop requested for ks-fake(9)"));
  ASSERT_TRUE(Eventually([&] { return a.Read().termsIgnored == std::vector<int>{pid}; }));
  ASSERT_TRUE(WaitPending(clock, 1));
  clock.Advance(5999ms);
  EXPECT_FALSE(death->IsClosed());
  clock.Advance(1ms);
  ASSERT_TRUE(death->WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(logs.Has("process " + std::to_string(pid) + " still alive; sending SIGKILL"));
  ASSERT_TRUE(Eventually([&] { return logs.Has("instance manager finished"); })) << logs.text();
  // The end is reported by the next manager, if any: this one left without a further start.
  EXPECT_FALSE(logs.Has("has finished")) << logs.text();
  EXPECT_EQ(a.Starts(), 1u);
  EXPECT_EQ(inst->Pid().err.message(), "unmanaged");
}

// Managers hold threads only while they change their instance's state, on the few turn threads:
// while more agents run than there are turn threads, and as many other instances wait for lock
// files that another open holds, this process has the threads it had before, the turn threads and
// at most the end waiter's and the clock's besides.
TEST(InstanceThreadsLinux, RunningAgentsHoldNoThreadOfTheirManagers) {
  FakeAgentProgram agent("run\n");
  LogCapture logs;
  // A first thread's start and end: a sanitizer's own thread, started with the first thread the
  // process makes, is counted before as after.
  std::thread([] {}).join();
  const int before = ThreadsOfThisProcess();
  std::vector<std::shared_ptr<Instance>> insts;
  constexpr uint64_t kAgents = 3 * kTurnThreads;
  for (uint64_t host = 1; host <= kAgents; ++host) {
    insts.push_back(NewInstance("ks-fake", host, agent.prg, nullptr, agent.cfg, false));
    insts.back()->Manage();
  }
  ASSERT_TRUE(Eventually([&] { return agent.a.Starts() == kAgents; }));
  std::vector<std::shared_ptr<provider::file::File>> held;
  for (uint64_t host = kAgents + 1; host <= 2 * kAgents; ++host) {
    auto [f, err] = provider::file::OpenLockfile(agent.cfg->lockDir + "/ks-fake_" + std::to_string(host));
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(f->TryLock());
    held.push_back(f);
    insts.push_back(NewInstance("ks-fake", host, agent.prg, nullptr, agent.cfg, false));
    insts.back()->Manage();
  }
  ASSERT_TRUE(Eventually([&] { return logs.Has("ks-fake_" + std::to_string(2 * kAgents) + ", held by another"); }))
      << logs.text();
  EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() <= before + static_cast<int>(kTurnThreads) + 2; }))
      << ThreadsOfThisProcess() << " threads, " << before << " before";
  EXPECT_EQ(agent.a.Starts(), kAgents);
  for (auto& inst : insts) {
    std::optional<process::DeathSignal> death = inst->Kill();
    if (inst->HostID() > kAgents) {
      EXPECT_FALSE(death.has_value());
      continue;
    }
    ASSERT_TRUE(death.has_value());
    ASSERT_TRUE(death->WaitUntil(std::chrono::steady_clock::now() + 30s));
  }
  const auto finished = [&] {
    const std::string text = logs.text();
    size_t n = 0;
    for (size_t at = text.find("instance manager finished"); at != std::string::npos;
         at = text.find("instance manager finished", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return finished() == 2 * kAgents; })) << logs.text();
  for (auto& f : held) f->Close();
}

}  // namespace
}  // namespace ks::supervisor::instance
