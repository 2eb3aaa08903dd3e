// The supervisor's construction, start, stop and wait, and its main loop's poll cadence, driven by
// a fake clock against fake collaborators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/panic.h"
#include "fakes.h"
#include "provider/api/api.h"
#include "supervisor/supervisor_impl.h"
#include "tethra/context.h"

namespace ks::supervisor {
namespace {

using fakes::Eventually;
using fakes::ListOf;
using namespace std::chrono_literals;

constexpr uint64_t kHost = 77;

class Supervise : public ::testing::Test {
 protected:
  // The supervisor with a configured poll interval, started.
  void StartWith(core::Duration interval) {
    cfg_ = std::make_shared<fakes::FakeConfig>(interval);
    opts_.Config = cfg_;
    sup_ = NewSupervisor(opts_);
    const core::Error err = sup_->Start();
    ASSERT_FALSE(err) << err.message();
    started_ = true;
    // The loop's ticker waits on the clock before the polls are scheduled: a tick before this
    // line would be lost.
    ASSERT_TRUE(Eventually([&] { return log_.Has("supervisor started; default config poll interval="); }));
  }
  // One second of the clock. The ticker's thread takes the tick from a queue of one slot, and a
  // second tick that finds it there is dropped: give the thread a moment to take it.
  void Tick() {
    clock_.WaitPending(1);
    clock_.Advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  // Waits for the n-th poll's chain to have ended (each chain end reads the interval once).
  void ChainsEnded(int n) {
    ASSERT_TRUE(Eventually([&] { return cfg_->reads.load() >= n + 1; }));
    std::this_thread::sleep_for(5ms);  // the loop sets the new period right after the read
  }
  int64_t Start() const { return 1'700'000'000; }
  void TearDown() override {
    if (started_) {
      agents_.Release();
      sup_->Stop(false, "end of test");
      sup_->Wait();
    }
    // A poll thread may still be on its way out of the list read.
    EXPECT_TRUE(Eventually([&] { return agents_.Returned() == agents_.Calls(); }));
    std::this_thread::sleep_for(5ms);
    provider::api::AgentsAPI = savedAPI_;
  }

  // A clock of each test's own, never destroyed: a ticker's thread may still cancel its timer on
  // it for a moment after its supervisor has stopped (ThreadSanitizer saw the clock go away under
  // it, 2 runs in 14).
  static core::FakeClock& NewClock() {
    static auto* kept = new std::vector<std::unique_ptr<core::FakeClock>>;
    kept->push_back(std::make_unique<core::FakeClock>(core::FromUnixNano(1'700'000'000'000'000'000)));
    return *kept->back();
  }
  core::FakeClock& clock_ = NewClock();
  core::ScopedClock scoped_{clock_};
  fakes::LogCapture log_;
  fakes::FakeAgents agents_;
  provider::api::AgentsService* savedAPI_ = std::exchange(provider::api::AgentsAPI, &agents_);
  std::shared_ptr<fakes::FakeServices> services_ = std::make_shared<fakes::FakeServices>();
  core::Hook<core::Result<std::shared_ptr<process::Process>>(int, core::Duration)>::Override findSelf_{
      process::FindProcessFunc, [](int, core::Duration) -> core::Result<std::shared_ptr<process::Process>> {
        return {std::make_shared<fakes::FakeProcess>(), {}};
      }};
  core::Hook<std::shared_ptr<program::Program>(const std::string&, std::shared_ptr<const checksum::HashFactory>,
                                               std::shared_ptr<const program::Config>)>::Override newProgram_{
      program::NewProgram, [](const std::string& name, std::shared_ptr<const checksum::HashFactory>,
                              std::shared_ptr<const program::Config>) -> std::shared_ptr<program::Program> {
        return std::make_shared<fakes::FakeProgram>(name);
      }};
  // Each accepted poll looks for unmanaged agent processes: none here, without a walk over the
  // host's processes that would slow the chains down.
  core::Hook<core::Error(provider::ps::MatchType, const std::vector<std::string>&, const process::ProcessVisit&)>::Override
      noProcesses_{process::FindProcsByNameFunc,
                   [](provider::ps::MatchType, const std::vector<std::string>&, const process::ProcessVisit&) {
                     return core::Error();
                   }};
  std::shared_ptr<fakes::FakeConfig> cfg_;
  Options opts_{.HostID = kHost, .OsAgents = {"ks-aggregator", "ks-os-metrics"}, .Checksum = "md5",
                .Services = services_};
  std::shared_ptr<Supervisor> sup_;
  bool started_ = false;
};

TEST_F(Supervise, ConstructionAndWaitBeforeStart) {
  opts_.Config = std::make_shared<fakes::FakeConfig>();
  for (const char* kind : {"MD5", "sha256", ""}) {
    opts_.Checksum = kind;
    try {
      NewSupervisor(opts_);
      ADD_FAILURE() << kind;
    } catch (const core::Panic& p) {
      EXPECT_EQ(p.value(), "application error: unknown checksum type");
    }
  }
  opts_.Checksum = "sha1";
  std::shared_ptr<Supervisor> sup = NewSupervisor(opts_);
  EXPECT_EQ(sup->Wait(), (std::pair<bool, StopReason>{false, std::nullopt}));
  EXPECT_TRUE(sup->IsOsAgent("ks-steward"));
  EXPECT_TRUE(sup->IsOsAgent("ks-os-metrics"));
  EXPECT_FALSE(sup->IsOsAgent("ks-mysql-query"));
  EXPECT_EQ(sup->GetInstance(kHost, "ks-os-metrics").err.message(), "unknown instance");
}

TEST_F(Supervise, StartFailsWithoutItsOwnProcess) {
  core::Hook<core::Result<std::shared_ptr<process::Process>>(int, core::Duration)>::Override gone{
      process::FindProcessFunc, [](int, core::Duration) -> core::Result<std::shared_ptr<process::Process>> {
        return {nullptr, core::Error::New("no such process")};
      }};
  opts_.Config = std::make_shared<fakes::FakeConfig>();
  std::shared_ptr<Supervisor> sup = NewSupervisor(opts_);
  EXPECT_EQ(sup->Start().message(), "unable to get supervisor process: no such process");
  EXPECT_TRUE(services_->Phases().empty());
  EXPECT_EQ(sup->Wait().first, false);
}

TEST_F(Supervise, PollsOnTheFirstTickThenEveryWholeIntervalOfSeconds) {
  agents_.Push(ListOf({}));
  StartWith(3900ms);
  if (IsSkipped() || HasFatalFailure()) return;  // 3.9 s: every 3 whole seconds
  EXPECT_EQ(services_->Phases(), (std::vector<std::string>{"Init", "Start"}));
  for (int second = 1; second <= 10; ++second) {
    Tick();
    if (second % 3 == 1) ChainsEnded(second / 3 + 1);
  }
  ASSERT_TRUE(Eventually([&] { return agents_.Calls() == 4; }));
  EXPECT_EQ(agents_.Times(), (std::vector<int64_t>{Start() + 1, Start() + 4, Start() + 7, Start() + 10}));
  EXPECT_TRUE(Eventually([&] { return log_.Has("supervisor started; default config poll interval=3.9s\n"); }));
  EXPECT_EQ(agents_.Args().front(), (std::pair<uint64_t, std::string>{kHost, ""}));
}

TEST_F(Supervise, ExpiresChangesTheIntervalUntilTheListDropsIt) {
  agents_.Push(ListOf({}, 5));
  agents_.Push(ListOf({}, 0));
  StartWith(2s);
  if (IsSkipped() || HasFatalFailure()) return;
  Tick();  // poll 1 at +1: expires 5
  ChainsEnded(1);
  EXPECT_TRUE(Eventually([&] { return log_.Has("config poll interval changed from 2s[default] to 5s\n"); }));
  for (int i = 0; i < 5; ++i) Tick();  // poll 2 at +6: expires dropped
  ChainsEnded(2);
  EXPECT_TRUE(Eventually([&] { return log_.Has("config poll interval changed from 5s to 2s[default]\n"); }));
  Tick();
  Tick();  // poll 3 at +8
  ChainsEnded(3);
  EXPECT_EQ(agents_.Times(), (std::vector<int64_t>{Start() + 1, Start() + 6, Start() + 8}));
}

TEST_F(Supervise, AnIntervalOfMoreSecondsThanAnIntHoldsStillPolls) {
  agents_.Push(ListOf({}));
  StartWith(std::chrono::seconds(int64_t{1} << 32));  // whole seconds that an int would wrap
  if (IsSkipped() || HasFatalFailure()) return;
  Tick();
  ChainsEnded(1);
  EXPECT_EQ(agents_.Times(), (std::vector<int64_t>{Start() + 1}));
}

TEST_F(Supervise, AnIntervalBelowOneSecondPollsEverySecond) {
  agents_.Push(ListOf({}));
  StartWith(500ms);
  if (IsSkipped() || HasFatalFailure()) return;
  for (int i = 1; i <= 3; ++i) {
    Tick();
    ChainsEnded(i);
  }
  EXPECT_EQ(agents_.Times(), (std::vector<int64_t>{Start() + 1, Start() + 2, Start() + 3}));
  EXPECT_TRUE(Eventually([&] { return log_.Has("[WARN] pid["); }));
  const std::string warning = "config poll interval 500ms is below one second; polling every 1s\n";
  EXPECT_TRUE(Eventually([&] { return log_.Has(warning); }));
  EXPECT_EQ(log_.text().find(warning), log_.text().rfind(warning));  // once, not at every poll
}

TEST_F(Supervise, StopDuringTheListReadIsServedAtOnceAndOnlyTheFirstCounts) {
  agents_.Push(ListOf({}));
  agents_.Hold();
  StartWith(15s);
  if (IsSkipped() || HasFatalFailure()) return;
  Tick();
  ASSERT_TRUE(Eventually([&] { return agents_.Calls() == 1; }));
  sup_->Stop(true, "signal received (terminated)");
  sup_->Stop(false, "requested from API");
  EXPECT_EQ(sup_->Wait(), (std::pair<bool, StopReason>{true, "signal received (terminated)"}));
  EXPECT_EQ(services_->Phases(), (std::vector<std::string>{"Init", "Start", "Stop"}));
  EXPECT_TRUE(Eventually([&] { return log_.Has("supervisor stopped\n"); }));
  agents_.Release();  // the poll thread finishes into a chain nobody waits for
  started_ = false;
}

TEST_F(Supervise, StopBeforeStartIsServedOnceTheLoopRuns) {
  cfg_ = std::make_shared<fakes::FakeConfig>();
  opts_.Config = cfg_;
  std::shared_ptr<Supervisor> sup = NewSupervisor(opts_);
  sup->Stop(false, "signal received (interrupt)");
  ASSERT_FALSE(sup->Start());
  EXPECT_EQ(sup->Wait(), (std::pair<bool, StopReason>{false, "signal received (interrupt)"}));
  EXPECT_EQ(services_->Phases(), (std::vector<std::string>{"Init", "Start", "Stop"}));
  EXPECT_EQ(agents_.Calls(), 0);
  sup->Stop(true, "too late");  // ended: ignored
  EXPECT_EQ(sup->Wait().second, "signal received (interrupt)");
}

// The services start under the stop's cancel signal: a stop while one of them waits (the first
// check-in, the first discovery round) ends that wait at once.
TEST_F(Supervise, AStopWhileTheServicesStartCallsOffTheirWork) {
  cfg_ = std::make_shared<fakes::FakeConfig>();
  opts_.Config = cfg_;
  core::Latch waiting;
  std::atomic<bool> calledOff{false};
  services_->onInit = [&] {
    const tethra::ContextPtr ctx = tethra::CancelScope::Current();
    if (!ctx) {
      waiting.Close();
      return;
    }
    core::Latch ended;
    const uint64_t id = ctx->OnCancel([ended] { ended.Close(); });
    waiting.Close();
    calledOff = ended.WaitUntil(std::chrono::steady_clock::now() + 20s);
    ctx->Remove(id);
  };
  std::shared_ptr<Supervisor> sup = NewSupervisor(opts_);
  core::Error startErr;
  std::thread starter([&] { startErr = sup->Start(); });
  waiting.Wait();
  sup->Stop(true, "signal received (terminated)");
  starter.join();
  EXPECT_FALSE(startErr);
  EXPECT_TRUE(calledOff);
  EXPECT_EQ(sup->Wait(), (std::pair<bool, StopReason>{true, "signal received (terminated)"}));
  EXPECT_EQ(services_->Phases(), (std::vector<std::string>{"Init", "Start", "Stop"}));
}

TEST_F(Supervise, ADeactivatedAccountStopsTheSupervisor) {
  agents_.Push(fakes::Deactivated());
  StartWith(15s);
  if (IsSkipped() || HasFatalFailure()) return;
  Tick();
  EXPECT_EQ(sup_->Wait(), (std::pair<bool, StopReason>{true, "unauthorized"}));
  EXPECT_TRUE(Eventually([&] { return log_.Has("access unauthorized; stopping service\n"); }));
  started_ = false;
}

TEST_F(Supervise, ASecondStartWhileRunningChangesNothing) {
  agents_.Push(ListOf({}));
  StartWith(15s);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_FALSE(sup_->Start());
  EXPECT_EQ(services_->Phases(), (std::vector<std::string>{"Init", "Start"}));
}

// A step of the main loop that does not end (here the look for unmanaged processes) does not
// hold the stop up: Wait gives the loop its time, then stops the agents itself and returns.
TEST_F(Supervise, AStopWhileTheLoopIsHeldUpInAStepEndsWithoutIt) {
  core::Latch inLookup, letGo;
  core::Hook<core::Error(provider::ps::MatchType, const std::vector<std::string>&, const process::ProcessVisit&)>::Override
      stuck{process::FindProcsByNameFunc,
            [&](provider::ps::MatchType, const std::vector<std::string>&, const process::ProcessVisit&) {
              inLookup.Close();
              letGo.Wait();
              return core::Error();
            }};
  const core::Hook<core::Duration()>::Override wait{loopStopWait, [] { return 1s; }};
  apiclient::Agent own;
  own.Agent = "ks-steward";
  own.TargetHost = kHost;
  own.Version = "1.7.919";
  own.Checksum = "d41d8cd98f00b204e9800998ecf8427e";  // what the fake own process hashes to
  own.CDNPath = "bin/ks-steward";
  own.Running = true;
  agents_.Push(ListOf({own}));
  StartWith(15s);
  if (IsSkipped() || HasFatalFailure()) return;
  Tick();
  ASSERT_TRUE(inLookup.WaitUntil(std::chrono::steady_clock::now() + 30s)) << log_.text();
  sup_->Stop(true, "signal received (terminated)");
  EXPECT_EQ(sup_->Wait(), (std::pair<bool, StopReason>{true, "signal received (terminated)"}));
  EXPECT_TRUE(log_.Has("stop: the main loop did not end within 1s (busy: config check); stopping the agents without it"))
      << log_.text();
  letGo.Close();
  EXPECT_TRUE(Eventually([&] { return log_.Has("supervisor stopped"); })) << log_.text();
  started_ = false;
}

// Stops at random moments of the run (during the start, a poll, between polls): every one is
// served and Wait returns.
TEST_F(Supervise, StopsAtRandomMomentsAreAllServed) {
  cfg_ = std::make_shared<fakes::FakeConfig>(1s);
  opts_.Config = cfg_;
  agents_.Push(ListOf({}));
  std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<Supervisor> sup = NewSupervisor(opts_);
    std::atomic<bool> ticking{true};
    std::thread ticker([&, seed = rng()] {
      std::mt19937 steps(seed);
      while (ticking) {
        clock_.Advance(std::chrono::milliseconds(steps() % 700));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    core::Latch waited;
    std::thread stopper([&, delay = rng() % 30] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      sup->Stop(round % 2 == 0, "round");
    });
    core::Error err;
    try {
      err = sup->Start();
    } catch (...) {
      ticking = false;
      ticker.join();
      stopper.join();
      throw;
    }
    EXPECT_FALSE(err) << err.message();
    std::thread waiter([&] {
      sup->Wait();
      waited.Close();
    });
    const bool ended = waited.WaitUntil(std::chrono::steady_clock::now() + 60s);
    ticking = false;
    ticker.join();
    stopper.join();
    ASSERT_TRUE(ended) << log_.text();
    waiter.join();
    EXPECT_EQ(sup->Wait().second, "round");
  }
}

}  // namespace
}  // namespace ks::supervisor
