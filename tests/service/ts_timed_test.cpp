#include "service/ts_timed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/panic.h"

namespace ks::service {
namespace {

using namespace std::chrono_literals;
using core::Chan;
using core::Latch;
using ts::Ts;

core::SteadyTime TimedDeadline() { return std::chrono::steady_clock::now() + 30s; }
// The window in which a fault (a tick delivered, a wait not kept) would show. A correct runner
// passes whatever its length.
core::SteadyTime Window() { return std::chrono::steady_clock::now() + 100ms; }

// A runner whose start hook returns `source` (once `release` is closed, or at once), reporting
// every tick on `ticks` and the hooks' calls in counters.
struct Harness {
  explicit Harness(bool gated = false, std::optional<sturdily::RunOptions> opts = std::nullopt) {
    if (!gated) release.Close();
    TsTimedOptions o;
    o.OnStart = [this](Latch quit) {
      ++starts;
      core::Select(core::RecvCase(release), core::RecvCase(quit));
      return quit.IsClosed() ? Chan<Ts>::Nil() : source;
    };
    o.OnStop = [this] {
      ++stops;
      stopped.Send(true);
    };
    o.OnTick = [this](Ts t) {
      if (onTick) onTick(t);
      ticks.Send(t);
    };
    o.SturdilyOpts = std::move(opts);
    runner = NewTsTimed(std::move(o));
  }

  // The next tick delivered, or nullopt when none came before the deadline.
  std::optional<Ts> Next(core::SteadyTime deadline) { return ticks.RecvUntil(deadline).value; }

  Chan<Ts> source{8};
  Latch release;
  Chan<Ts> ticks{100};
  Chan<bool> stopped{100};
  std::function<void(Ts)> onTick;  // set before Start
  std::atomic<int> starts{0}, stops{0};
  std::unique_ptr<TsTimed> runner;
};

TEST(TsTimed, MissingHooksPanic) {
  auto message = [](TsTimedOptions o) -> std::string {
    try {
      NewTsTimed(std::move(o));
    } catch (const core::Panic& p) {
      return p.value();
    }
    return "no panic";
  };
  TsTimedOptions none;
  EXPECT_EQ(message(none), "unable to retrieve channel");
  TsTimedOptions noTick;
  noTick.OnStart = [](Latch) { return Chan<Ts>::Nil(); };
  EXPECT_EQ(message(noTick), "no function to call on tick");
}

TEST(TsTimed, DeliversTicksAndStartsAfreshAfterStop) {
  Harness h;
  std::thread::id tickThread;
  h.onTick = [&](Ts) { tickThread = std::this_thread::get_id(); };
  h.runner->Start();
  h.runner->Start();  // running: nothing
  for (Ts t : {Ts(10), Ts(11), Ts(12)}) h.source.Send(t);
  for (Ts t : {Ts(10), Ts(11), Ts(12)}) EXPECT_EQ(h.Next(TimedDeadline()), t);
  EXPECT_NE(tickThread, std::this_thread::get_id());
  h.runner->Stop();
  EXPECT_EQ(h.starts, 1);
  EXPECT_EQ(h.stops, 1);
  h.runner->Stop();  // stopped: nothing
  EXPECT_EQ(h.stops, 1);

  h.source = Chan<Ts>(8);  // read by the start hook only after Start
  h.runner->Start();
  h.source.Send(20);
  EXPECT_EQ(h.Next(TimedDeadline()), Ts(20));
  h.runner->Stop();
  EXPECT_EQ(h.starts, 2);
  EXPECT_EQ(h.stops, 2);
}

TEST(TsTimed, RequestsOnANeverStartedRunnerDoNothing) {
  Harness h;
  h.runner->Suspend();
  h.runner->Resume();
  h.runner->Stop();
  EXPECT_EQ(h.starts, 0);
  EXPECT_EQ(h.stops, 0);
}

TEST(TsTimed, WithoutASourceItWaitsForStop) {
  Harness h;
  h.source = Chan<Ts>::Nil();
  h.runner->Start();
  h.runner->Suspend();
  h.runner->Resume();
  EXPECT_EQ(h.stopped.RecvUntil(Window()).status, core::RecvStatus::kEmpty);
  h.runner->Stop();
  EXPECT_EQ(h.stops, 1);
}

TEST(TsTimed, StopDuringTheStartHookWaitsForItAndDeliversNothing) {
  Harness h(/*gated=*/true);
  h.source.Send(1);
  h.runner->Start();
  h.runner->Suspend();  // served while the start hook blocks
  h.runner->Stop();     // the hook sees quit and returns
  EXPECT_EQ(h.starts, 1);
  EXPECT_EQ(h.stops, 1);
  EXPECT_EQ(h.ticks.Len(), 0u);
}

TEST(TsTimed, SuspendBeforeTheSourceArrivesHoldsTicksUntilResume) {
  Harness h(/*gated=*/true);
  h.source.Send(1);
  h.runner->Start();
  h.runner->Suspend();
  h.runner->Suspend();  // suspensions do not nest
  h.release.Close();
  EXPECT_EQ(h.Next(Window()), std::nullopt);
  h.runner->Resume();
  h.runner->Resume();  // not suspended: changes nothing
  EXPECT_EQ(h.Next(TimedDeadline()), Ts(1));
  h.source.Send(2);
  EXPECT_EQ(h.Next(TimedDeadline()), Ts(2));
  h.runner->Stop();
}

TEST(TsTimed, SuspendWaitsForATickInProgress) {
  Harness h;
  Latch entered, finish;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(what);
  };
  h.onTick = [&](Ts t) {
    if (t != 1) return;
    entered.Close();
    finish.Wait();  // a long tick
    note("tick done");
  };
  h.runner->Start();
  h.source.Send(1);
  ASSERT_TRUE(entered.WaitUntil(TimedDeadline()));
  Latch suspended;
  std::thread suspender = core::Spawn([&] {
    h.runner->Suspend();
    note("suspend returned");
    suspended.Close();
  });
  EXPECT_FALSE(suspended.WaitUntil(Window()));
  finish.Close();
  suspender.join();
  EXPECT_EQ(order, (std::vector<std::string>{"tick done", "suspend returned"}));

  // Suspended now: a tick waits in the source until Resume.
  ASSERT_EQ(h.Next(TimedDeadline()), Ts(1));
  h.source.Send(2);
  EXPECT_EQ(h.Next(Window()), std::nullopt);
  EXPECT_EQ(h.source.Len(), 1u);
  h.runner->Resume();
  EXPECT_EQ(h.Next(TimedDeadline()), Ts(2));
  h.runner->Stop();
}

TEST(TsTimed, RestartsTheTickLoopAfterAPanicKeepingSourceAndState) {
  sturdily::RunOptions opts;
  opts.RateLimit = 1000;
  opts.Timeout = 1h;
  std::atomic<int> reports{0};
  opts.Logger = [&](const std::string&) { ++reports; };
  opts.PrintStack = true;
  Harness h(false, opts);
  h.onTick = [](Ts t) {
    if (t % 2 == 0 && t < 6) core::ThrowPanic("even tick");
  };
  h.runner->Start();
  for (Ts t = 1; t <= 5; ++t) h.source.Send(t);
  // The panicking ticks never reach ticks.Send; each later tick is delivered once.
  for (Ts t : {Ts(1), Ts(3), Ts(5)}) EXPECT_EQ(h.Next(TimedDeadline()), t);
  EXPECT_EQ(reports, 2);

  h.runner->Suspend();
  h.source.Send(6);
  EXPECT_EQ(h.Next(Window()), std::nullopt);
  h.runner->Resume();
  EXPECT_EQ(h.Next(TimedDeadline()), Ts(6));
  h.runner->Stop();
  EXPECT_EQ(h.starts, 1);
  EXPECT_EQ(h.stops, 1);
}

TEST(TsTimedDeathTest, APanicWithoutRestartOptionsEndsTheProcess) {
  EXPECT_DEATH(
      {
        Harness h;
        h.onTick = [](Ts) { core::ThrowPanic("tick failed"); };
        h.runner->Start();
        h.source.Send(1);
        Latch().Wait();
      },
      "panic: tick failed");
}

TEST(TsTimed, AClosedSourceEndsTheRun) {
  Harness h;
  h.runner->Start();
  h.source.Send(1);
  h.source.Close();
  EXPECT_EQ(h.Next(TimedDeadline()), Ts(1));
  // The run ends by itself: the stop hook runs, and requests no longer wait for the run thread.
  EXPECT_EQ(h.stopped.RecvUntil(TimedDeadline()).status, core::RecvStatus::kValue);
  h.runner->Suspend();
  h.runner->Resume();
  h.runner->Start();  // still marked running until Stop
  EXPECT_EQ(h.starts, 1);
  h.runner->Stop();
  EXPECT_EQ(h.stops, 1);
  EXPECT_EQ(h.ticks.Len(), 0u);

  h.source = Chan<Ts>(8);
  h.runner->Start();
  h.source.Send(2);
  EXPECT_EQ(h.Next(TimedDeadline()), Ts(2));
}

}  // namespace
}  // namespace ks::service
