// The instance manager with the fake agent: the launch, the back-off and its "Restart Loop"
// events, restarts of an agent that was killed, the kill protocol, the lock file held by another
// or replaced while awaited, and restart requests while managed and unmanaged. Time is a fake
// clock wherever the manager waits on it.
#include "supervisor/instance/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "provider/file/file.h"
#include "provider/ps/process.h"
#include "provider/sys/sys.h"
#include "supervisor/doubles.h"
#include "supervisor/fake_agent.h"
#include "supervisor/instance/backoff.h"
#include "supervisor/instance/hooks.h"
#include "supervisor/log_capture.h"
#include "tethra/context.h"

namespace ks::supervisor::instance {
namespace {

namespace fs = std::filesystem;
using namespace ks::supervisor::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

#ifdef _WIN32
constexpr const char* kKilled = "exit status 1";
#else
constexpr const char* kKilled = "signal: killed";
#endif

struct Event {
  uint64_t host;
  std::string type, level, text;
};

// One instance of the fake agent (host 42) with its files in a fresh directory, the events it
// sends, and its log lines.
class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest()
      : agent_(dir_),
        agentEnv_(agent_),
        events_(SendEventFunc, [this](uint64_t host, const std::string& type, const std::string& level,
                                      const std::string& text) {
          std::lock_guard<std::mutex> lock(mu_);
          sent_.push_back({host, type, level, text});
          return std::string("id");
        }) {
    fs::create_directories(dir_ / "install");
    exe_ = dir_ / "install/ks-fake.exe";
    fs::copy_file(FakeAgentExe(), exe_);
    prg_ = std::make_shared<TestProgram>(exe_);
    cfg_ = std::make_shared<TestConfig>();
    cfg_->lockDir = dir_ / "locks";
    cfg_->logDir = dir_ / "logs";
  }

  ~InstanceTest() override {
    // Nothing of a test outlives it: the agent is killed and the manager has finished (moving
    // the fake clock on while it sleeps there).
    if (!inst_) return;
    std::optional<process::DeathSignal> death = inst_->Kill();
    const bool done = Eventually([&] {
      if (logs_.Has("instance manager finished") && (!death || death->IsClosed())) return true;
      if (clock_) clock_->Advance(1s);
      return false;
    });
    EXPECT_TRUE(done) << logs_.text();
  }

  // Time for the code under test is this fake clock from now on.
  core::FakeClock& fakeClock() {
    clock_.emplace();
    useClock_.emplace(*clock_);
    return *clock_;
  }

  std::shared_ptr<Instance> make() {
    inst_ = NewInstance("ks-fake", 42, prg_, nullptr, cfg_, false);
    return inst_;
  }
  std::string lockPath() const { return dir_ / "locks/ks-fake_42"; }
  size_t starts() const { return agent_.Starts(); }
  bool waitStarts(size_t n) const { return Eventually([&] { return agent_.Starts() >= n; }); }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  int lastPid() const { return agent_.Read().starts.back().pid; }

  std::optional<core::FakeClock> clock_;
  std::optional<core::ScopedClock> useClock_;
  TempDir dir_;
  FakeAgent agent_;
  FakeAgent::Env agentEnv_;
  std::string exe_;
  std::shared_ptr<TestProgram> prg_;
  std::shared_ptr<TestConfig> cfg_;
  std::shared_ptr<Instance> inst_;
  LogCapture logs_;
  std::mutex mu_;
  std::vector<Event> sent_;
  core::Hook<std::string(uint64_t, const std::string&, const std::string&, const std::string&)>::Override events_;
};

TEST_F(InstanceTest, FirstStartAtOnceWithTheAgentsCommandLineEnvironmentAndOnlyTheStandardFiles) {
  agent_.Control("run\n");
  fs::create_directories(dir_ / "logs");
  SetEnv("KS_ENV_MARKER", "from the supervisor");
  auto inst = make();
  EXPECT_FALSE(inst->Managed());
  EXPECT_EQ(inst->Pid().err.message(), "unmanaged");
  inst->Manage();
  ASSERT_TRUE(waitStarts(1));
  SetEnv("KS_ENV_MARKER", "");
  AgentStart s = agent_.Read().starts[0];
  EXPECT_THAT(s.args, ElementsAre(exe_, "--host-id=42"));
  EXPECT_TRUE(fs::equivalent(s.cwd, dir_ / "install"));
  EXPECT_EQ(s.env["KS_LOCK_DIR"], cfg_->lockDir);
  EXPECT_EQ(s.env["KS_LOG_DIR"], cfg_->logDir);
  EXPECT_EQ(s.env["__KS_SUPERVISOR"], "streams:0");
  EXPECT_EQ(s.env["KS_ENV_MARKER"], "from the supervisor");
  // The manager holds the lock file open while the agent runs; the agent does not get it. Its
  // standard error is appended to its log file.
#ifdef _WIN32
  EXPECT_THAT(s.fds, ElementsAre("0 char", "1 char", "2 disk"));
#else
  EXPECT_THAT(s.fds, ElementsAre("0 /dev/null", "1 /dev/null", "2 " + (dir_ / "logs/ks-fake_42.log")));
#endif
  EXPECT_TRUE(fs::exists(lockPath()));
  EXPECT_TRUE(Eventually([&] { return inst->Pid().value == s.pid; }));
  EXPECT_TRUE(inst->Managed());
  EXPECT_TRUE(logs_.Has("[INFO] pid[" + std::to_string(provider::ps::Getpid()) + "] ks-fake(42): started new process " +
                        std::to_string(s.pid)))
      << logs_.text();
}

// Advances the fake clock by d in the manager's sleeps, waiting before each step until the
// manager sleeps again; steps end where its own do (every 10 s of a pause).
void advanceSleeping(core::FakeClock& clock, core::Duration d) {
  while (d > core::Duration::zero()) {
    ASSERT_TRUE(WaitPending(clock, 1));
    const core::Duration step = std::min(d, kBackoffStep);
    clock.Advance(step);
    d -= step;
  }
}

TEST_F(InstanceTest, BackoffGrowsToItsCapAndEveryTenthQuickEndFromTheEleventhSendsRestartLoop) {
  agent_.Control("exit 3\n");
  core::FakeClock& clock = fakeClock();
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(waitStarts(1));
  const core::Duration table[] = {100ms, 250ms, 500ms, 1s, 2s, 4s, 10s, 30s, 60s, 180s};
  for (size_t end = 1; end <= 21; ++end) {
    const core::Duration gap = table[std::min<size_t>(end - 1, 9)];
    // The pause up to its last millisecond: still asleep, no start.
    advanceSleeping(clock, gap - 1ms);
    ASSERT_TRUE(WaitPending(clock, 1));
    EXPECT_EQ(starts(), end) << "end " << end;
    // The event of an end goes out before its pause.
    const size_t wantEvents = end >= 21 ? 2 : end >= 11 ? 1 : 0;
    ASSERT_EQ(events().size(), wantEvents) << "end " << end;
    clock.Advance(1ms);
    ASSERT_TRUE(waitStarts(end + 1)) << "end " << end;
  }
  for (const Event& e : events()) {
    EXPECT_EQ(e.host, 42u);
    EXPECT_EQ(e.type, "Restart Loop");
    EXPECT_EQ(e.level, "warn");
    EXPECT_EQ(e.text, "ks-fake repeatedly exited on its own: exit status 3");
  }
  const int first = agent_.Read().starts[0].pid;
  EXPECT_TRUE(logs_.Has("ks-fake(42): process " + std::to_string(first) + " has finished: exit status 3"));

  // Unmanaged during a pause of 180 s: the manager leaves after the 10 s step, starting nothing.
  ASSERT_TRUE(WaitPending(clock, 1));
  inst->Unmanage();
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return logs_.Has("instance manager finished"); }));
  EXPECT_EQ(starts(), 22u);
  EXPECT_FALSE(inst->Kill().has_value());
}

TEST_F(InstanceTest, RunOfTwoMinutesResetsTheBackoff) {
  agent_.Control("exit 3\n");
  core::FakeClock& clock = fakeClock();
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(waitStarts(1)) << logs_.text();
  advanceSleeping(clock, 100ms);
  ASSERT_TRUE(waitStarts(2)) << logs_.text();
  advanceSleeping(clock, 250ms - 1ms);
  // The third start runs for two minutes.
  agent_.Control("run\n");
  clock.Advance(1ms);
  ASSERT_TRUE(waitStarts(3)) << logs_.text();
  clock.Advance(120s);
  agent_.Control("exit 3\n");
  // Started again at once: the clock does not move until it has.
  ASSERT_TRUE(waitStarts(4)) << logs_.text();
  // And the count starts from 0: the next pause is 100 ms again.
  advanceSleeping(clock, 99ms);
  ASSERT_TRUE(WaitPending(clock, 1));
  EXPECT_EQ(starts(), 4u);
  clock.Advance(1ms);
  ASSERT_TRUE(waitStarts(5)) << logs_.text();
}

TEST_F(InstanceTest, AgentKilledFromOutsideIsStartedAgainAfterTheBackoff) {
  agent_.Control("run\n");
  core::FakeClock& clock = fakeClock();
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(waitStarts(1));
  const int pid = lastPid();
  auto [p, err] = provider::ps::FindProcess(pid);
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->Kill(provider::ps::kSigKill));
  ASSERT_TRUE(WaitPending(clock, 1));
  EXPECT_TRUE(logs_.Has("process " + std::to_string(pid) + " has finished: " + kKilled)) << logs_.text();
  // The old pid until the manager has seen the end; then the pause of 100 ms.
  clock.Advance(100ms);
  ASSERT_TRUE(waitStarts(2));
  EXPECT_NE(lastPid(), pid);
}

TEST_F(InstanceTest, KillWithoutAProcessGivesNoSignalAndLeavesTheInstanceUnmanaged) {
  auto inst = make();
  EXPECT_FALSE(inst->Kill().has_value());
  EXPECT_FALSE(inst->Managed());
  inst->Restart();  // no process: nothing to do
  EXPECT_EQ(inst->Pid().err.message(), "unmanaged");
  inst_.reset();
}

// A start that fails (a repair of the executable that cannot fetch its release) counts as a
// quick restart: the back-off applies, and a second at least passes before the next try.
TEST_F(InstanceTest, StartErrorIsLoggedAndCountsAsAQuickRestart) {
  std::atomic<bool> broken{true};
  prg_->checkExe = [&] {
    return broken ? core::Error::New("error downloading ks-fake: got status 503") : core::Error();
  };
  core::FakeClock& clock = fakeClock();
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(Eventually([&] { return prg_->runs.load() == 1; }));
  ASSERT_TRUE(WaitPending(clock, 1));
  EXPECT_TRUE(logs_.Has("error starting process: error downloading ks-fake: got status 503")) << logs_.text();
  clock.Advance(999ms);
  ASSERT_TRUE(WaitPending(clock, 1));
  EXPECT_EQ(prg_->runs.load(), 1);
  broken = false;
  agent_.Control("run\n");
  clock.Advance(1ms);
  ASSERT_TRUE(waitStarts(1));
}

// A start that finds no release installed is not one that was tried: it neither pauses nor counts
// as a quick restart, nothing is tried again meanwhile, and the agent starts as soon as its
// program's first install is committed.
TEST_F(InstanceTest, WithoutAReleaseInstalledTheAgentStartsAtOnceWhenItsInstallIsCommitted) {
  agent_.Control("run\n");
  prg_->sum = "";
  core::FakeClock& clock = fakeClock();
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(Eventually([&] { return prg_->runs.load() == 1; }));
  ASSERT_TRUE(WaitPending(clock, 1));
  EXPECT_TRUE(logs_.Has("error starting process: version and/or checksum missing")) << logs_.text();
  // Longer than the longest pause of the back-off.
  for (int step = 0; step < 20; ++step) {
    clock.Advance(kBackoffStep);
    ASSERT_TRUE(WaitPending(clock, 1));
  }
  EXPECT_EQ(prg_->runs.load(), 1);
  EXPECT_TRUE(events().empty());
  prg_->sum = "0123456789abcdef0123456789abcdef";
  inst->ProgramUpdated();
  // Started with the clock standing still.
  ASSERT_TRUE(waitStarts(1)) << logs_.text();
  EXPECT_EQ(prg_->runs.load(), 2);
}

// A committed update that reaches an agent in a back-off pause starts it at once, and its count
// of quick restarts begins anew.
TEST_F(InstanceTest, AnUpdateCutsAPauseShortAndTheCountBeginsAnew) {
  agent_.Control("exit 3\n");
  core::FakeClock& clock = fakeClock();
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(waitStarts(1));
  const core::Duration table[] = {100ms, 250ms, 500ms, 1s, 2s, 4s, 10s};
  for (size_t end = 1; end <= 7; ++end) {
    advanceSleeping(clock, table[end - 1]);
    ASSERT_TRUE(waitStarts(end + 1)) << "end " << end;
  }
  // In the pause of 30 s after the eighth end.
  ASSERT_TRUE(WaitPending(clock, 1));
  agent_.Control("run\n");
  inst->ProgramUpdated();
  ASSERT_TRUE(waitStarts(9)) << logs_.text();
  ASSERT_TRUE(Eventually([&] { return inst->Pid().value == lastPid(); }));
  // The first pause again (the cut pause's timer is gone).
  agent_.Control("exit 3\n");
  ASSERT_TRUE(WaitPending(clock, 1));
  clock.Advance(99ms);
  ASSERT_TRUE(WaitPending(clock, 1));
  EXPECT_EQ(clock.Pending(), 1u);
  EXPECT_EQ(starts(), 9u);
  clock.Advance(1ms);
  ASSERT_TRUE(waitStarts(10)) << logs_.text();
}

TEST_F(InstanceTest, LockFileHeldByAnotherKeepsTheAgentFromStarting) {
  agent_.Control("run\n");
  auto [held, err] = provider::file::OpenLockfile(lockPath());
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(held->TryLock());
  auto inst = make();
  inst->Manage();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(prg_->runs.load(), 0);
  held->Close();
  ASSERT_TRUE(waitStarts(1));
}

TEST_F(InstanceTest, LockFileReplacedWhileAwaitedEndsTheWaitWithFileChanged) {
  agent_.Control("run\n");
  cfg_->lockPollInterval = 20;
  core::FakeClock& clock = fakeClock();
  auto [held, err] = provider::file::OpenLockfile(lockPath());
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(held->TryLock());
  auto inst = make();
  inst->Manage();
  // The watcher's ticker.
  ASSERT_TRUE(WaitPending(clock, 1));
  // Moved aside and made anew (Windows refuses to rename over a file that is open).
  ASSERT_FALSE(provider::file::RenameFile(lockPath(), dir_ / "locks/aside"));
  WriteFile(lockPath(), "");
  clock.Advance(20ms);
  // The change is seen; the wait for the old file goes on until it is let go.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts(), 0u);
  held->Close();
  ASSERT_TRUE(Eventually([&] { return logs_.Has("lock file change detected"); })) << logs_.text();
  // Retried at once on the new file, which nobody holds.
  ASSERT_TRUE(waitStarts(1));
}

// Restarts the supervisor asks for (an update's, the API's) are no quick exits: the agent is
// started again at once every time, no "Restart Loop" comes of them, and an end of its own
// afterwards still gets the first pause.
TEST_F(InstanceTest, RestartWhileManagedKillsTheAgentAndTheManagerStartsItAgainAtOnce) {
  agent_.Control("run\n");
  core::FakeClock& clock = fakeClock();
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(waitStarts(1));
  for (size_t restart = 1; restart <= 12; ++restart) {
    ASSERT_TRUE(Eventually([&] { return inst->Pid().value == lastPid(); })) << "restart " << restart;
    const int pid = lastPid();
    if (restart % 2) inst->ProgramUpdated(); else inst->Restart();
    // The clock stands still: no pause comes between the end and the next start. A start that
    // the system refused (Wine's process creation, once under load) is followed by a pause, and
    // what this test looks at after it no longer holds: skipped where starts may be refused,
    // failed elsewhere.
    ASSERT_TRUE(Eventually([&] { return agent_.Starts() >= restart + 1 || logs_.Has("error starting process"); }))
        << "restart " << restart << logs_.text();
    if (logs_.Has("error starting process")) {
      ASSERT_TRUE(StartsMayBeRefused()) << "restart " << restart << ": a start failed\n" << logs_.text();
      GTEST_SKIP() << "the system refused a start:\n" << logs_.text();
    }
    EXPECT_NE(lastPid(), pid);
  }
  EXPECT_TRUE(logs_.Has("restart requested for ks-fake(42)")) << logs_.text();
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(Eventually([&] { return inst->Pid().value == lastPid(); }));
  // The kills' delays stay scheduled on the clock that stands still: the pause comes on top.
  const size_t delays = clock.Pending();
  auto [p, err] = provider::ps::FindProcess(lastPid());
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->Kill(provider::ps::kSigKill));
  ASSERT_TRUE(WaitPending(clock, delays + 1));
  clock.Advance(99ms);
  ASSERT_TRUE(WaitPending(clock, delays + 1));
  EXPECT_EQ(starts(), 13u);
  clock.Advance(1ms);
  ASSERT_TRUE(waitStarts(14)) << logs_.text();
}

TEST_F(InstanceTest, RestartWhileUnmanagedIsCarriedOutByTheNextManage) {
  agent_.Control("run\n");
  fakeClock();
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(waitStarts(1));
  ASSERT_TRUE(Eventually([&] { return inst->Pid().value == lastPid(); }));
  const int pid = lastPid();
  inst->Unmanage();
  EXPECT_EQ(inst->Pid().err.message(), "unmanaged");
  inst->Restart();
  EXPECT_TRUE(logs_.Has("restart scheduled for ks-fake(42)"));
  std::this_thread::sleep_for(100ms);
  auto [p, err] = provider::ps::FindProcess(pid);
  ASSERT_FALSE(err);
  EXPECT_TRUE(p->IsAlive());
  inst->Manage();
  ASSERT_TRUE(waitStarts(2));
  EXPECT_NE(lastPid(), pid);
}

// A clock whose steady readings on one chosen thread wait at a gate after they are taken, so
// that a test can let other work happen between a reading and what the reader does next.
class GatedClock final : public core::Clock {
 public:
  explicit GatedClock(core::FakeClock& inner) : inner_(inner) {}
  core::Time Now() override { return inner_.Now(); }
  core::SteadyTime Steady() override {
    const core::SteadyTime t = inner_.Steady();
    if (std::this_thread::get_id() == gated) {
      reached.Close();
      gate.Wait();
    }
    return t;
  }
  uint64_t Schedule(core::Duration d, std::function<void()> fn) override { return inner_.Schedule(d, std::move(fn)); }
  bool Cancel(uint64_t id) override { return inner_.Cancel(id); }
  void Sleep(core::Duration d) override { inner_.Sleep(d); }

  std::atomic<std::thread::id> gated{};
  core::Latch reached, gate;

 private:
  core::FakeClock& inner_;
};

TEST_F(InstanceTest, RestartAskedBeforeTheAgentsLatestStartIsAlreadyHonored) {
  agent_.Control("run\n");
  core::FakeClock fake;
  GatedClock clock(fake);
  core::ScopedClock use(clock);
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(waitStarts(1));
  ASSERT_TRUE(Eventually([&] { return inst->Pid().value == lastPid(); }));
  // The request notes the time, then the agent ends on its own and is started again later
  // (after its pause), and only then does the request reach the instance.
  std::thread restarter([&] {
    clock.gated = std::this_thread::get_id();
    inst->Restart();
  });
  clock.reached.Wait();
  auto [p, err] = provider::ps::FindProcess(lastPid());
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->Kill(provider::ps::kSigKill));
  ASSERT_TRUE(WaitPending(fake, 1));
  fake.Advance(100ms);
  ASSERT_TRUE(waitStarts(2));
  ASSERT_TRUE(Eventually([&] { return inst->Pid().value == lastPid(); }));
  clock.gate.Close();
  restarter.join();
  EXPECT_TRUE(logs_.Has("restart request for ks-fake(42) already honored")) << logs_.text();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts(), 2u);
  auto [q, qerr] = provider::ps::FindProcess(lastPid());
  ASSERT_FALSE(qerr);
  EXPECT_TRUE(q->IsAlive());
  // The kill's threads use this test's clocks: they have ended once the death signal is raised.
  std::optional<process::DeathSignal> death = inst->Kill();
  ASSERT_TRUE(death.has_value());
  ASSERT_TRUE(death->WaitUntil(std::chrono::steady_clock::now() + 30s));
  ASSERT_TRUE(Eventually([&] { return logs_.Has("instance manager finished"); }));
  inst_.reset();
}

// Durations and the order of a restart request against a start come from the steady clock: a
// wall clock stepped back 300 s while the agent runs changes neither.
TEST_F(InstanceTest, WallClockSteppedBackChangesNoRestartDecision) {
  struct Case {
    const char* name;
    bool restart;  // a restart request after the step; else the agent ends by itself after 130 s
  };
  for (const Case& c : {Case{"restart request", true}, Case{"run of 130 s", false}}) {
    SCOPED_TRACE(c.name);
    agent_.Control("run\n");
    core::FakeClock clock;
    core::ScopedClock use(clock);
    std::atomic<int64_t> step{0};
    core::Hook<core::Time()>::Override wall(provider::sys::TimeNow, [&] {
      return clock.Now() - std::chrono::seconds(step.load());
    });
    const size_t before = starts();
    auto inst = NewInstance("ks-fake", 42, prg_, nullptr, cfg_, false);
    inst->Manage();
    ASSERT_TRUE(waitStarts(before + 1));
    ASSERT_TRUE(Eventually([&] { return inst->Pid().value == lastPid(); }));
    clock.Advance(c.restart ? 1s : 130s);
    step = 300;
    if (c.restart) {
      inst->Restart();
      EXPECT_FALSE(logs_.Has("already honored")) << logs_.text();
    } else {
      auto [p, err] = provider::ps::FindProcess(lastPid());
      ASSERT_FALSE(err);
      ASSERT_FALSE(p->Kill(provider::ps::kSigKill));
    }
    // Started again at once: no pause, the clock does not move.
    ASSERT_TRUE(waitStarts(before + 2)) << logs_.text();
    ASSERT_TRUE(Eventually([&] { return inst->Pid().value == lastPid(); }));
    std::optional<process::DeathSignal> death = inst->Kill();
    ASSERT_TRUE(death.has_value());
    ASSERT_TRUE(Eventually([&] { return death->IsClosed() && !fs::exists(lockPath()); })) << logs_.text();
  }
}

// A start runs without the instance lock under a cancel signal of its own: while it hangs (a
// repair download that gets no answer), the instance answers at once, and Kill calls the start
// off and hands back a signal raised once the start has ended; nothing is started and the
// removed instance's lock file goes.
TEST_F(InstanceTest, KillCallsOffAStartThatHangs) {
  agent_.Control("run\n");
  core::Latch inCheck;
  prg_->checkExe = [&] {
    tethra::ContextPtr ctx = tethra::CancelScope::Current();
    if (!ctx) return core::Error::New("no cancel scope");
    core::Latch cancelled;
    const uint64_t id = ctx->OnCancel([cancelled] { cancelled.Close(); });
    inCheck.Close();
    cancelled.Wait();
    ctx->Remove(id);
    return ctx->Err();
  };
  auto inst = make();
  inst->Manage();
  inCheck.Wait();
  EXPECT_TRUE(inst->Managed());
  EXPECT_EQ(inst->Pid().err.message(), "unmanaged");
  inst->Restart();
  std::optional<process::DeathSignal> done = inst->Kill();
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->WaitUntil(std::chrono::steady_clock::now() + 30s)) << logs_.text();
  ASSERT_TRUE(Eventually([&] { return logs_.Has("instance manager finished"); })) << logs_.text();
  // Called off, not failed: said at the debug level only.
  EXPECT_TRUE(logs_.Has("start called off: context canceled")) << logs_.text();
  EXPECT_FALSE(logs_.Has("error starting process")) << logs_.text();
  EXPECT_EQ(starts(), 0u);
  EXPECT_FALSE(fs::exists(lockPath()));
  inst_.reset();
}

// An instance waiting for a lock file that another open holds says so once, naming the file, and
// its manager ends when the instance is removed: remove/re-add cycles leave no thread behind.
TEST_F(InstanceTest, LockWaitIsLoggedOnceAndEndsWithTheInstance) {
  agent_.Control("run\n");
  auto [held, err] = provider::file::OpenLockfile(lockPath());
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(held->TryLock());
  const std::string waiting = "ks-fake_42, held by another process";
  auto count = [&](const std::string& part) {
    const std::string text = logs_.text();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  constexpr size_t kCycles = 5;
  for (size_t cycle = 1; cycle <= kCycles; ++cycle) {
    auto inst = NewInstance("ks-fake", 42, prg_, nullptr, cfg_, false);
    inst->Manage();
    ASSERT_TRUE(Eventually([&] { return count(waiting) == cycle; })) << logs_.text();
    // Several more tries of the lock, and no second line.
    std::this_thread::sleep_for(3 * kLockAttempt);
    EXPECT_EQ(count(waiting), cycle);
    EXPECT_FALSE(inst->Kill().has_value());
    ASSERT_TRUE(Eventually([&] { return count("instance manager finished") == cycle; })) << logs_.text();
  }
  EXPECT_TRUE(logs_.Has("ks-fake(42): waiting for lock file " + fs::path(cfg_->lockDir).string())) << logs_.text();
  EXPECT_EQ(starts(), 0u);
  // The holder's file is not removed with the instance that waited for it.
  EXPECT_TRUE(fs::exists(lockPath()));
  held->Close();
}

// A lock file that cannot be opened (its directory cannot be written) is said once with its
// back-off, not at every try: the tries come at the failed start's pauses (1 s at least), a
// Kill ends the pause at once, and the agent starts once the file can be had.
TEST_F(InstanceTest, LockFileThatCannotBeOpenedIsSaidOnceAndTriedAtTheBackoff) {
  agent_.Control("run\n");
  // A file where the lock directory should be: every open fails the same way, for root too.
  cfg_->lockDir = dir_ / "notadir/locks";
  WriteFile(dir_ / "notadir", "x");
  core::FakeClock& clock = fakeClock();
  auto inst = make();
  inst->Manage();
  ASSERT_TRUE(Eventually([&] { return logs_.Has("error waiting on lock: "); })) << logs_.text();
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(20ms);
    clock.Advance(1s);
  }
  std::this_thread::sleep_for(50ms);
  const std::string text = logs_.text();
  size_t said = 0;
  for (size_t at = text.find("error waiting on lock"); at != std::string::npos; at = text.find("error waiting on lock", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << text;
  EXPECT_THAT(text, HasSubstr("; trying again in 1s, then less often while it lasts")) << text;
  EXPECT_EQ(starts(), 0u);
  // The directory comes right: the agent starts at the next try.
  fs::remove(dir_ / "notadir");
  fs::create_directories(dir_ / "notadir/locks");
  EXPECT_TRUE(Eventually([&] {
    clock.Advance(1s);
    return starts() >= 1;
  })) << logs_.text();
}

// A removed instance takes its lock file with it once its agent has ended; a lock file that
// another open holds stays.
TEST_F(InstanceTest, RemovedInstanceRemovesItsLockFile) {
  agent_.Control("run\n");
  {
    auto inst = make();
    inst->Manage();
    ASSERT_TRUE(waitStarts(1));
    ASSERT_TRUE(Eventually([&] { return inst->Pid().value == lastPid(); }));
    EXPECT_TRUE(fs::exists(lockPath()));
    std::optional<process::DeathSignal> death = inst->Kill();
    ASSERT_TRUE(death.has_value());
    ASSERT_TRUE(Eventually([&] { return logs_.Has("instance manager finished"); })) << logs_.text();
    EXPECT_FALSE(fs::exists(lockPath()));
    inst_.reset();
  }
  // Never managed: a free lock file goes at once, a held one stays.
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "free");
    auto [f, err] = provider::file::OpenLockfile(lockPath());
    ASSERT_FALSE(err) << err.message();
    if (hold) {
      ASSERT_FALSE(f->TryLock());
    } else {
      f->Close();
    }
    auto inst = NewInstance("ks-fake", 42, prg_, nullptr, cfg_, false);
    EXPECT_FALSE(inst->Kill().has_value());
    EXPECT_EQ(fs::exists(lockPath()), hold);
    if (hold) f->Close();
  }
}

}  // namespace
}  // namespace ks::supervisor::instance
