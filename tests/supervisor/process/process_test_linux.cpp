// The Linux side of supervised processes: the terminate request that is ignored and the forced
// kill after the delay, a clean signal state in the child, and the running image after a new
// release was renamed over its path.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "checksum/checksum.h"
#include "core/clock.h"
#include "core/no_room_linux.h"
#include "provider/file/file.h"
#include "provider/ps/descendants_linux.h"
#include "provider/sys/signals.h"
#include "supervisor/fake_agent.h"
#include "supervisor/log_capture.h"
#include "supervisor/process/process.h"

namespace ks::supervisor::process {
namespace {

namespace fs = std::filesystem;
namespace ps = provider::ps;
using namespace ks::supervisor::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::shared_ptr<env::Environ> agentEnv(const FakeAgent& a) {
  return env::ReadEnv({"KS_FAKE_AGENT_REPORT=" + a.report, "KS_FAKE_AGENT_CONTROL=" + a.control});
}

TEST(SupervisedKillLinux, TerminateIgnoredThenForcedKillAfterSixSeconds) {
  TempDir d;
  FakeAgent a(d);
  a.Control("ignore-term\nrun\n");
  auto [p, err] = StartProcessFunc(FakeAgentExe(), {FakeAgentExe()}, ProcAttr{"", agentEnv(a), {}});
  ASSERT_FALSE(err);
  ASSERT_TRUE(Eventually([&] { return a.Starts() == 1; }));

  core::FakeClock clock;
  core::ScopedClock use(clock);
  LogCapture logs;
  DeathSignal death = p->Kill();
  ASSERT_TRUE(WaitPending(clock, 1));
  ASSERT_TRUE(Eventually([&] { return a.Read().termsIgnored.size() == 1; }));
  clock.Advance(5999ms);
  EXPECT_TRUE(p->IsAlive());
  EXPECT_FALSE(death.IsClosed());
  EXPECT_FALSE(logs.Has("SIGKILL"));
  clock.Advance(1ms);
  ASSERT_TRUE(death.WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(p->Wait().value->String(), "signal: killed");
  EXPECT_TRUE(logs.Has("process " + std::to_string(p->Pid()) + " still alive; sending SIGKILL")) << logs.text();
  EXPECT_FALSE(logs.Has("[WARN]")) << logs.text();
}

TEST(SupervisedKillLinux, FoundProcessThatStaysIsKilledAfterTheDelayWithoutAFurtherPoll) {
  TempDir d;
  FakeAgent a(d);
  a.Control("ignore-term\nrun\n");
  auto [child, err] = ps::StartProcess(FakeAgentExe(), {FakeAgentExe()}, ps::ProcAttr{"", agentEnv(a), {}});
  ASSERT_FALSE(err);
  ASSERT_TRUE(Eventually([&] { return a.Starts() == 1; }));
  // Polled every 10 s: the forced kill at 6 s comes between two polls.
  auto [found, ferr] = FindProcessFunc(child->Pid(), 10s);
  ASSERT_FALSE(ferr);

  core::FakeClock clock;
  core::ScopedClock use(clock);
  DeathSignal death = found->Kill();
  ASSERT_TRUE(WaitPending(clock, 2));
  ASSERT_TRUE(Eventually([&] { return a.Read().termsIgnored.size() == 1; }));
  clock.Advance(5999ms);
  EXPECT_FALSE(death.IsClosed());
  clock.Advance(1ms);
  ASSERT_TRUE(death.WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(child->Wait().value->String(), "signal: killed");
}

// A process made the way a shell's "sleep 60 &" before an exec makes it: a child of this process
// that no agent started (its parent ended, so it came here as an orphan); its pid, 0 on failure.
int orphanOfNoAgent(const TempDir& d) {
  const std::string told = d / "orphan.pid";
  const std::string script = "sleep 60 & echo $! > " + told;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t sh = 0;
  if (posix_spawn(&sh, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), nullptr) != 0) return 0;
  waitpid(sh, nullptr, 0);
  const int pid = std::atoi(ReadFile(told).c_str());
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  Eventually([&] { return ReadFile(stat).find(") S " + std::to_string(getpid()) + " ") != std::string::npos; });
  return pid;
}

bool running(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// The child that the start p left running, once its report names it (0 when it does not).
int leftBy(const FakeAgent& a, const Process& p) {
  int left = 0;
  Eventually([&] {
    AgentReport r = a.Read();
    left = r.forks.count(p.Pid()) ? r.forks[p.Pid()] : 0;
    return left > 0;
  });
  return left;
}

// Runs run, which keeps the descendants, in a process of its own (this test program does not keep
// them otherwise: it would become a child subreaper for the tests that follow); the failures it
// returns, one line each, fail the test.
void inAProcessOfItsOwn(std::string (*run)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failed = run();
        std::fputs(failed.c_str(), stderr);
        std::_Exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// What the death test below runs in a process of its own: the failures, one line each.
std::string keptDescendantsRun() {
  // As in the program: every end of a child comes to the signal thread.
  if (core::Error err = provider::sys::InterceptSignals()) return "no signal thread: " + err.message() + "\n";
  ps::KeepDescendants();
  LogCapture logs(log::kInfo);
  TempDir home;
  std::string failed;
  const int early = orphanOfNoAgent(home);
  if (early == 0) return "no orphan of no agent\n";
  kill(early, SIGKILL);
  if (!Eventually([&] { return !fs::exists("/proc/" + std::to_string(early)); })) {
    failed += "an orphan of no agent that ended before any start was not reaped\n";
  }
  const int stranger = orphanOfNoAgent(home);
  if (stranger == 0) return "no orphan of no agent\n";
  struct Case {
    const char* name;
    const char* control;
    bool kill;
  };
  for (const char* kind : {"setsid", "double"}) {
    for (const Case& c : {Case{"killed", "run\n", true}, Case{"its own exit", "exit 3\n", false}}) {
      TempDir d;
      FakeAgent a(d);
      a.Control(std::string("fork ") + kind + "\n" + c.control);
      auto [p, err] = StartProcessFunc(FakeAgentExe(), {FakeAgentExe()}, ProcAttr{"", agentEnv(a), {}});
      if (err) return "start: " + err.message() + "\n";
      const int left = leftBy(a, *p);
      if (left == 0) return std::string(kind) + ": no child reported\n";
      if (c.kill) p->Kill().Wait();
      p->Wait();
      // Gone from the process table: ended and reaped.
      const std::string proc = "/proc/" + std::to_string(left);
      if (!Eventually([&] { return !fs::exists(proc); })) {
        failed += std::string(kind) + " child of an agent " + c.name + " left: " + std::to_string(left) + "\n";
      }
    }
  }

  // Three agents: the grandchild that A makes a while after its start is A's alone, though it is
  // first seen here at the end of another (B killed from outside, C at its own exit).
  TempDir da, db, dc;
  FakeAgent a(da), b(db), c(dc);
  b.Control("run\n");
  c.Control("delay 1000\nexit 3\n");
  a.Control("fork double 300\nrun\n");
  std::vector<std::shared_ptr<Process>> started;
  for (const FakeAgent* agent : {&b, &c, &a}) {
    // A mark in the environment handed over (as the one this process may have been started with)
    // is replaced by the start's own.
    std::shared_ptr<env::Environ> e = agentEnv(*agent);
    e->Set("__KS_START", "00112233445566778899aabbccddeeff-1");
    auto [p, err] = StartProcessFunc(FakeAgentExe(), {FakeAgentExe()}, ProcAttr{"", e, {}});
    if (err) return "start: " + err.message() + "\n";
    started.push_back(p);
  }
  const int grandchild = leftBy(a, *started[2]);
  if (grandchild == 0) return "A: no grandchild reported\n";
  kill(started[0]->Pid(), SIGKILL);
  started[0]->Wait();
  if (!running(grandchild)) failed += "A's grandchild ended with B, killed from outside\n";
  started[1]->Wait();
  if (!running(grandchild)) failed += "A's grandchild ended with C's exit\n";

  // The orphan of no agent was left alone by those ends, and told once; once it ends, it is reaped
  // here (at A's end).
  if (!running(stranger)) failed += "the orphan of no agent was killed\n";
  const std::string told = "process " + std::to_string(stranger) + " \"" +
                           fs::read_symlink("/proc/" + std::to_string(stranger) + "/exe").string() +
                           "\" is not known to descend from an agent";
  if (logs.Count(told) != 1) failed += "not logged once: " + told + "\n" + logs.text();
  kill(stranger, SIGKILL);
  const std::string strangerProc = "/proc/" + std::to_string(stranger);
  Eventually([&] { return !running(stranger); });

  started[2]->Kill().Wait();
  started[2]->Wait();
  if (!Eventually([&] { return !fs::exists("/proc/" + std::to_string(grandchild)); })) {
    failed += "A's grandchild outlived A\n";
  }
  if (fs::exists(strangerProc)) failed += "the orphan of no agent was not reaped when it ended\n";
  return failed;
}

// Once the descendants are kept, an orphan of no agent that ends before any start is reaped (at
// its SIGCHLD); a child that left the agent's group (setsid) and a grandchild whose parent ended at
// once (a double fork) end with the agent, however it ends, and are reaped;
// a grandchild that one agent made a while after its start ends with it, not with another; and an
// orphan that no agent started is left alone, logged once, and reaped when it ends.
TEST(SupervisedKillLinuxDeathTest, ChildrenThatLeftTheGroupEndWithTheAgentOnceDescendantsAreKept) {
  inAProcessOfItsOwn(keptDescendantsRun);
}

// What the death test below runs in a process of its own: the failures, one line each.
std::string emptyAtFirstLookRun() {
  ps::KeepDescendants();
  TempDir d;
  const std::string told = d / "x.pid";
  // A's orphan X starts with an empty environment block and shows A's mark only after 3 s (as
  // a process between the halves of its exec shows none for a moment).
  const std::string script = "M=$__KS_START; (setsid /usr/bin/env -i /bin/sh -c 'echo $$ > " + told +
                             "; sleep 3; exec /usr/bin/env \"__KS_START='\"$M\"'\" /bin/sleep 60' &); exec /bin/sleep 60";
  auto [b, berr] = StartProcessFunc("/bin/sleep", {"/bin/sleep", "60"}, ProcAttr{});
  auto [a, aerr] = StartProcessFunc("/bin/sh", {"/bin/sh", "-c", script}, ProcAttr{});
  if (berr || aerr) return "start failed\n";
  int x = 0;
  const std::string self = ") S " + std::to_string(getpid()) + " ";
  if (!Eventually([&] {
        x = std::atoi(ReadFile(told).c_str());
        return x > 0 && ReadFile("/proc/" + std::to_string(x) + "/stat").find(self) != std::string::npos;
      })) {
    return "no orphan X\n";
  }
  const std::string proc = "/proc/" + std::to_string(x);
  std::string failed;
  // B's end looks at the children while X's block is empty.
  b->Kill().Wait();
  b->Wait();
  if (ReadFile(proc + "/environ").find("__KS_START=") != std::string::npos) return "X marked too soon\n";
  if (!Eventually([&] { return ReadFile(proc + "/environ").find("__KS_START=") != std::string::npos; })) {
    return "X never marked\n";
  }
  a->Kill().Wait();
  a->Wait();
  if (!Eventually([&] { return !fs::exists(proc); })) {
    failed += "X, first seen with an empty block, outlived its start\n";
    kill(x, SIGKILL);
  }
  return failed;
}

// A child whose environment block is empty when first looked at is looked at again: the mark it
// shows later ends it with its start.
TEST(SupervisedKillLinuxDeathTest, AChildFirstSeenWithAnEmptyEnvironmentIsReadAgain) {
  inAProcessOfItsOwn(emptyAtFirstLookRun);
}

// What the death test below runs in a process of its own: the failures, one line each.
std::string spawnThatHangsRun() {
  if (core::Error err = provider::sys::InterceptSignals()) return "no signal thread: " + err.message() + "\n";
  ps::KeepDescendants();
  core::Latch entered, letGo, otherEnded;
  pid_t quick = 0;
  // A spawn held (as an exec from a hung network file system holds it) whose child, once it goes
  // on, ends at once and stays a zombie through the looks of a while before its pid is returned.
  std::thread held([&] {
    quick = ps::platform::descendants::Start([&](const std::string&) -> pid_t {
      entered.Close();
      letGo.Wait();
      pid_t child = 0;
      char sh[] = "/bin/sh", c[] = "-c", exit7[] = "exit 7";
      char* argv[] = {sh, c, exit7, nullptr};
      if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return 0;
      Eventually([&] { return ReadFile("/proc/" + std::to_string(child) + "/stat").find(") Z ") != std::string::npos; });
      std::this_thread::sleep_for(500ms);
      return child;
    });
  });
  entered.Wait();
  std::string failed;
  // Meanwhile another start, its end and its status go on.
  std::thread other([&] {
    auto [p, err] = StartProcessFunc("/bin/sh", {"/bin/sh", "-c", "exit 3"}, ProcAttr{});
    if (err) {
      failed += "the other start: " + err.message() + "\n";
    } else if (auto [state, werr] = p->Wait(); werr || !state || state->String() != "exit status 3") {
      failed += "the other start's end not its own\n";
    }
    otherEnded.Close();
  });
  if (!otherEnded.WaitUntil(std::chrono::steady_clock::now() + 20s)) {
    failed += "another start waited for the held one\n";
    return failed;  // its threads go with the process
  }
  other.join();
  letGo.Close();
  held.join();
  int status = 0;
  if (quick <= 0 || waitpid(quick, &status, 0) != quick || !WIFEXITED(status) || WEXITSTATUS(status) != 7) {
    failed += "the held spawn's child was reaped before its pid was known\n";
  }
  return failed;
}

// A spawn that hangs holds up no other start and no end; a child of it that ends before its pid
// is known is left for its own wait.
TEST(SupervisedKillLinuxDeathTest, ASpawnThatHangsHoldsUpNoOtherStart) { inAProcessOfItsOwn(spawnThatHangsRun); }

// The child started before the room runs out, killed after: 0 when the death signal came with the
// child gone.
int killWithoutRoom() {
  if (!ks::no_room::BecomeNobody()) return 3;
  auto [p, err] = StartProcessFunc("/bin/sleep", {"/bin/sleep", "60"}, ProcAttr{});
  if (err || !ks::no_room::NoRoomForTasks()) return 4;
  const bool died = p->Kill().WaitUntil(std::chrono::steady_clock::now() + 20s);
  return died && !p->IsAlive() ? 0 : 1;
}

// A kill that finds no room for its two threads (what a full limit on threads and processes
// does) still kills: at once, waiting for the end on the caller's thread; the death signal is
// raised with the child gone.
TEST(SupervisedKillLinuxDeathTest, AKillWithoutRoomForItsThreadsKillsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  EXPECT_EXIT(std::_Exit(killWithoutRoom()), ::testing::ExitedWithCode(0),
              "process [0-9]+: cannot start a thread: resource temporarily unavailable; sending SIGKILL now");
}

TEST(StartProcessFuncLinux, ChildStartsWithAnEmptySignalMaskAndDefaultDispositions) {
  TempDir d;
  FakeAgent a(d);
  a.Control("exit 0\n");
  // This thread blocks one signal and the process ignores another: neither reaches the child.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &old);
  auto [p, err] = StartProcessFunc(FakeAgentExe(), {FakeAgentExe()}, ProcAttr{"", agentEnv(a), {}});
  sigaction(SIGUSR2, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_FALSE(err);
  p->Wait();
  AgentReport r = a.Read();
  ASSERT_EQ(r.starts.size(), 1u);
  EXPECT_EQ(r.starts[0].sigblk, "0000000000000000");
  // Signals 1-31 at their defaults; the C library's posix_spawn leaves its own two internal
  // signals (32 and 33) ignored, and a program on that library sets them up again itself.
  EXPECT_EQ(std::stoull(r.starts[0].sigign, nullptr, 16) & 0x7FFFFFFFull, 0u) << r.starts[0].sigign;
  EXPECT_EQ(r.starts[0].ppid, getpid());
}

TEST(SupervisedSumLinux, RunningImageNotTheFileRenamedOverItsPath) {
  TempDir d;
  FakeAgent a(d);
  a.Control("run\n");
  const std::string exe = d / "ks-agent";
  fs::copy_file(FakeAgentExe(), exe);
  auto [p, err] = StartProcessFunc(exe, {exe}, ProcAttr{"", agentEnv(a), {}});
  ASSERT_FALSE(err);
  ASSERT_TRUE(Eventually([&] { return a.Starts() == 1; }));
  checksum::md5Hash md5;
  auto h0 = md5.NewHash();
  const std::vector<uint8_t> running = provider::file::SumFile(exe, *h0).value;
  WriteFile(exe, "a new release\n");

  auto h = md5.NewHash();
  auto [sum, serr] = p->Sum(*h);
  ASSERT_FALSE(serr) << serr.message();
  EXPECT_EQ(sum, running);
  auto h2 = md5.NewHash();
  EXPECT_NE(provider::file::SumFile(exe, *h2).value, running);
  p->Kill().Wait();
}

}  // namespace
}  // namespace ks::supervisor::process
