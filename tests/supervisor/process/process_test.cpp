// Supervised processes with the fake agent as the child: exact starts, kills that end at the
// terminate request, kills of processes already collected or gone, found processes polled and
// never reaped, and the checksum of the running image.
#include "supervisor/process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "checksum/checksum.h"
#include "core/clock.h"
#include "provider/file/file.h"
#include "provider/ps/process.h"
#include "supervisor/fake_agent.h"
#include "supervisor/log_capture.h"

namespace ks::supervisor::process {
namespace {

namespace fs = std::filesystem;
namespace ps = provider::ps;
using namespace ks::supervisor::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

#ifdef _WIN32
// Runs real fake-agent processes and compares what the supervisor's handle says with what the
// agent wrote in its report. A handle comes from a start, which makes this process the parent and
// lets Wait collect the exit state, or from a lookup by pid or name, whose Wait fails. Kill
// returns a death signal that the tests wait for in real time, even where a fake clock drives the
// polling. Log captures are made after the start, so they hold the lines of the kill alone.
constexpr const char* kTerminated = "exit status 1";
#else
constexpr const char* kTerminated = "signal: terminated";
#endif

// The list is taken by value, so the two appended variables, which tell the agent where its report
// and control files are, do not reach the caller's list.
std::shared_ptr<env::Environ> agentEnv(const FakeAgent& a, std::vector<std::string> extra = {}) {
  extra.push_back("KS_FAKE_AGENT_REPORT=" + a.report);
  extra.push_back("KS_FAKE_AGENT_CONTROL=" + a.control);
  return env::ReadEnv(extra);
}

// Starts the fake agent as a supervised child and waits for its record.
std::shared_ptr<Process> startAgent(const FakeAgent& a, const std::string& control) {
  a.Control(control);
  // Counted before the start, so the wait below is for one more record and also works on an agent
  // that has run before.
  const size_t before = a.Starts();
  auto [p, err] = StartProcessFunc(FakeAgentExe(), {FakeAgentExe()}, ProcAttr{"", agentEnv(a), {}});
  EXPECT_FALSE(err) << err.message();
  // A fatal gtest assertion cannot be used in a function that returns a value, so a failed start
  // gives null and the callers assert on it.
  if (err) return nullptr;
  EXPECT_TRUE(Eventually([&] { return a.Starts() > before; }));
  return p;
}

// The fake agent started through the host layer alone, and the same process found by pid.
struct Found {
  // The parent's handle, kept so that a test can reap the process and read its exit state.
  std::shared_ptr<ps::Process> child;
  std::shared_ptr<Process> found;
};
// Needs an agent without earlier starts, since it waits for a count of exactly 1. A failed start
// returns two null handles, and callers check found before using either.
Found startAndFind(const FakeAgent& a, const std::string& control, core::Duration poll) {
  a.Control(control);
  auto [child, err] = ps::StartProcess(FakeAgentExe(), {FakeAgentExe()}, ps::ProcAttr{"", agentEnv(a), {}});
  EXPECT_FALSE(err) << err.message();
  if (err) return {};
  EXPECT_TRUE(Eventually([&] { return a.Starts() == 1; }));
  auto [found, ferr] = FindProcessFunc(child->Pid(), poll);
  EXPECT_FALSE(ferr) << ferr.message();
  return {child, found};
}

TEST(StartProcessFunc, ExactArgumentsEnvironmentDirectoryAndOnlyTheStandardFiles) {
  TempDir d;
  FakeAgent a(d);
  a.Control("exit 0\n");
  const std::string work = d / "work dir";
  fs::create_directories(work);
  // A lock file held open here, as an instance holds its own: the child must not get it.
  auto [lock, lerr] = provider::file::OpenLockfile(d / "ks-agent_1");
  ASSERT_FALSE(lerr);
  ASSERT_FALSE(lock->TryLock());

  // The largest 64-bit host id, an argument with a blank and an empty one must arrive unsplit and
  // in place.
  const std::vector<std::string> argv{FakeAgentExe(), "--host-id=18446744073709551615", "two words", ""};
  auto [p, err] = StartProcessFunc(FakeAgentExe(), argv, ProcAttr{work, agentEnv(a, {"A=1", "EMPTY="}), {}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(p->Args(), argv);
  EXPECT_EQ(p->Name(), FakeAgentExe());
  EXPECT_EQ(p->BaseName(), fs::path(FakeAgentExe()).filename().string());
  // The agent has exited once this returns, so its report is complete when read.
  auto [state, werr] = p->Wait();
  ASSERT_FALSE(werr) << werr.message();
  EXPECT_EQ(state->String(), "exit status 0");

  AgentReport r = a.Read();
  ASSERT_EQ(r.starts.size(), 1u);
  const AgentStart& s = r.starts[0];
  EXPECT_EQ(s.pid, p->Pid());
  EXPECT_EQ(s.args, argv);
  std::map<std::string, std::string> wantEnv{
      {"A", "1"}, {"EMPTY", ""}, {"KS_FAKE_AGENT_REPORT", a.report}, {"KS_FAKE_AGENT_CONTROL", a.control}};
  // The whole map is compared, so a variable leaking in from this process fails the test unless it
  // is one of the system's.
  EXPECT_EQ(withoutSystemVariables(s.env), wantEnv);
  // Compares the directories themselves, as the agent may report another spelling of the path,
  // such as one with links resolved.
  EXPECT_TRUE(fs::equivalent(s.cwd, work)) << s.cwd;
#ifdef _WIN32
  EXPECT_THAT(s.fds, ElementsAre("0 char", "1 char", "2 char"));
#else
  // An inherited lock file would show up here as a fourth entry.
  EXPECT_THAT(s.fds, ElementsAre("0 /dev/null", "1 /dev/null", "2 /dev/null"));
#endif
  lock->Close();
}

TEST(StartProcessFunc, StartErrorOfTheHostLayerUnchanged) {
  TempDir d;
  auto [p, err] = StartProcessFunc(d / "missing", {d / "missing"}, ProcAttr{});
  EXPECT_EQ(p, nullptr);
  EXPECT_THAT(err.message(), HasSubstr("fork/exec " + (d / "missing")));
}

TEST(SupervisedKill, ChildThatEndsAtTheTerminateRequestIsCollectedWithoutAForcedKill) {
  TempDir d;
  FakeAgent a(d);
  auto p = startAgent(a, "run\n");
  ASSERT_NE(p, nullptr);
  LogCapture logs;
  DeathSignal death = p->Kill();
  ASSERT_TRUE(death.WaitUntil(std::chrono::steady_clock::now() + 30s));
  // Raised after the exit was collected: the state is there at once.
  EXPECT_FALSE(p->IsAlive());
  auto [state, err] = p->Wait();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(state->String(), kTerminated);
  EXPECT_TRUE(Eventually([&] { return logs.Has("exited with " + std::string(kTerminated)); })) << logs.text();
  EXPECT_FALSE(logs.Has("SIGKILL")) << logs.text();
  // A second kill: the same signal, nothing sent.
  EXPECT_TRUE(p->Kill() == death);
  // Wait may be called again after the exit was collected and gives the same state.
  EXPECT_EQ(p->Wait().value, state);
}

TEST(SupervisedKill, WhatAChildStartedEndsWithIt) {
  // However the agent ends, the process it left running ends with it (before its end is
  // collected, so that a restart never meets it).
  struct Case {
    const char* name;
    const char* control;
    std::function<void(Process&)> end;
  } cases[] = {
      {"killed", "fork\nrun\n", [](Process& p) { p.Kill().Wait(); }},
      {"its own exit", "fork\nexit 3\n", [](Process&) {}},
      {"killed from outside", "fork\nrun\n",
       [](Process& p) {
         // Goes through a separate host-layer handle, so the supervised process is not told of the
         // kill and has to notice the end itself.
         auto [other, err] = ps::FindProcess(p.Pid());
         ASSERT_FALSE(err) << err.message();
         ASSERT_FALSE(other->Kill(ps::kSigKill));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    FakeAgent a(d);
    auto p = startAgent(a, c.control);
    ASSERT_NE(p, nullptr);
    int left = 0;
    ASSERT_TRUE(Eventually([&] {
      AgentReport r = a.Read();
      // Stays 0 until the report has a fork recorded under this agent's pid.
      left = r.forks.count(p->Pid()) ? r.forks[p->Pid()] : 0;
      return left > 0;
    }));
    // Taken before c.end runs, so the check at the end needs no new lookup of a pid that may be
    // gone.
    auto [child, ferr] = ps::FindProcess(left);
    ASSERT_FALSE(ferr) << ferr.message();
    c.end(*p);
    ASSERT_FALSE(p->Wait().err);
    EXPECT_TRUE(Eventually([&] { return !child->IsAlive(); })) << "pid " << left << " outlived the agent";
  }
}

TEST(SupervisedKill, ChildAlreadyWaitedForGetsNoSignalAndItsDeathIsRaisedAtOnce) {
  TempDir d;
  FakeAgent a(d);
  auto p = startAgent(a, "exit 4\n");
  ASSERT_NE(p, nullptr);
  // Collects the exit first, which leaves Kill no process to signal.
  auto [state, err] = p->Wait();
  ASSERT_FALSE(err);
  EXPECT_EQ(state->String(), "exit status 4");
  LogCapture logs;
  DeathSignal death = p->Kill();
  EXPECT_TRUE(death.IsClosed());
  EXPECT_THAT(logs.text(), HasSubstr("process " + std::to_string(p->Pid()) + " exited with exit status 4"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("[WARN]")));
}

TEST(SupervisedKill, FoundProcessIsPolledUntilGoneAndItsStatusIsLeftToItsParent) {
  TempDir d;
  FakeAgent a(d);
  Found f = startAndFind(a, "run\n", 0s);
  ASSERT_NE(f.found, nullptr);
  // Installed before Kill so that its timers run on this clock; the agent itself still ends in
  // real time.
  core::FakeClock clock;
  core::ScopedClock use(clock);
  DeathSignal death = f.found->Kill();
  // The killer's delay and the first poll.
  ASSERT_TRUE(WaitPending(clock, 2));
  // The process has already ended here, yet the death signal stays open until a poll notices.
  ASSERT_TRUE(Eventually([&] { return !f.child->IsAlive(); }));
  EXPECT_FALSE(death.IsClosed());
  // A poll interval of 0 does not mean a busy loop: the first poll comes at 20 ms, so 19 ms leaves
  // the signal open and 1 ms more raises it.
  clock.Advance(19ms);
  EXPECT_FALSE(death.IsClosed());
  clock.Advance(1ms);
  ASSERT_TRUE(death.WaitUntil(std::chrono::steady_clock::now() + 30s));
  // Never reaped through the found process: the parent's wait still has the exit state.
  auto [none, ferr] = f.found->Wait();
  EXPECT_EQ(none, nullptr);
  EXPECT_THAT(ferr.message(), HasSubstr("no child processes"));
  auto [state, err] = f.child->Wait();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(state->String(), kTerminated);
}

TEST(SupervisedKill, PidThatNoLongerExistsLogsNothingAndRaisesAtOnce) {
  TempDir d;
  FakeAgent a(d);
  Found f = startAndFind(a, "run\n", 0s);
  ASSERT_NE(f.found, nullptr);
  ASSERT_FALSE(f.child->Kill(ps::kSigKill));
  // Reaping frees the pid; without it the killed child would remain as a zombie and the pid would
  // still exist.
  f.child->Wait();
  LogCapture logs;
  DeathSignal death = f.found->Kill();
  EXPECT_TRUE(death.IsClosed());
  // Unlike the child waited for above, whose kill still logs its exit status, a found process has
  // no status to tell.
  EXPECT_EQ(logs.text(), "");
}

TEST(FindProcsByNameFunc, FindsTheAgentByBaseNameAsAProcessThatIsNotAChild) {
  TempDir d;
  FakeAgent a(d);
  auto p = startAgent(a, "run\n");
  ASSERT_NE(p, nullptr);
  std::shared_ptr<Process> mine;
  const core::Error err = FindProcsByNameFunc(1, {fs::path(FakeAgentExe()).filename().string()},
                                              [&](const std::shared_ptr<Process>& q) {
                                                // Other processes may run under the same base name,
                                                // so the one started here is picked by its pid.
                                                if (q->Pid() == p->Pid()) mine = q;
                                              });
  ASSERT_FALSE(err);
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(mine->IsAlive());
  // The process is a child of this one, but a handle from the search still refuses to wait; the
  // status stays for p, which reads it below.
  EXPECT_TRUE(mine->Wait().err);
  EXPECT_TRUE(p->Kill().WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(p->Wait().value->String(), kTerminated);
}

TEST(SupervisedSum, OwnProcessIsTheRunningImage) {
  auto [self, err] = FindProcessFunc(ps::Getpid(), 0s);
  ASSERT_FALSE(err) << err.message();
  checksum::md5Hash md5;
  auto h = md5.NewHash();
  auto [sum, serr] = self->Sum(*h);
  ASSERT_FALSE(serr) << serr.message();
  // A second hash object, because the first has already taken in the image's bytes.
  auto fresh = md5.NewHash();
  EXPECT_EQ(sum, provider::file::SumFile(self->Name(), *fresh).value);
}

}  // namespace
}  // namespace ks::supervisor::process
