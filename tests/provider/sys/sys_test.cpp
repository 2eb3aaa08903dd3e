#include "provider/sys/sys.h"

#include <gtest/gtest.h>

#include <set>

#include "../../core/counting_clock.h"

namespace ks::provider::sys {
namespace {

using std::chrono::seconds;

// Drives a ticker second by second under a fake clock, whose calls run the ticker; ticks are
// read as they are offered.
class Drive {
 public:
  Drive(ts::Ts start, ts::Ts interval, uint32_t salt)
      : clock_(core::FromUnixNano(int64_t{start} * 1'000'000'000)), scoped_(clock_), ticker_(interval, {salt}) {}

  // Advances to second `until`; with read set, takes every tick offered (recording the second it
  // was taken at), otherwise leaves them (a tick not taken stays offered).
  void RunTo(ts::Ts until, bool read = true) {
    while (ts::Now() < until) {
      clock_.Advance(seconds(1));
      if (!read) continue;
      for (;;) {
        auto r = ticker_.C().TryRecv();
        if (r.status != core::RecvStatus::kValue) break;
        ticks.push_back({*r.value, ts::Now()});
        clock_.Advance(core::Duration::zero());  // the ticker aims at its next target
      }
    }
  }
  // Takes a tick that is offered.
  std::optional<ts::Ts> TakeWaiting() {
    auto r = ticker_.C().TryRecv();
    clock_.Advance(core::Duration::zero());
    return r.value;
  }

  struct Tick {
    ts::Ts value, takenAt;
  };
  std::vector<Tick> ticks;
  randomTicker& ticker() { return ticker_; }
  core::FakeClock& clock() { return clock_; }

 private:
  core::FakeClock clock_;
  core::ScopedClock scoped_;
  randomTicker ticker_;
};

constexpr ts::Ts kStart = 1'700'000'040;  // a whole minute

TEST(RandomTicker, OneTickPerWindowAtItsTargetSecond) {
  for (uint32_t salt : {0u, 1u, 12345u}) {
    Drive d(kStart - kStart % 60, 60, salt);
    d.RunTo(kStart - kStart % 60 + 5 * 60);
    ASSERT_EQ(d.ticks.size(), 5u) << "salt " << salt;
    for (size_t i = 0; i < d.ticks.size(); ++i) {
      const ts::Ts w = kStart - kStart % 60 + static_cast<ts::Ts>(i) * 60;
      EXPECT_EQ(d.ticks[i].value, randomTicker::Target(w, 60, {salt})) << "salt " << salt << " window " << i;
    }
  }
}

TEST(RandomTicker, TargetAlreadyPassedAtStartWaitsForTheNextWindow) {
  // Find a start second after its window's target.
  ts::Ts start = kStart - kStart % 60;
  while (randomTicker::Target(start, 60, {0}) >= start) ++start;
  Drive d(start, 60, 0);
  const ts::Ts next = start - start % 60 + 60;
  d.RunTo(next + 60);
  ASSERT_FALSE(d.ticks.empty());
  EXPECT_EQ(d.ticks[0].value, randomTicker::Target(next, 60, {0}));
}

TEST(RandomTicker, SaltsSpreadHostsOverTheWindow) {
  const ts::Ts w = kStart - kStart % 600;
  std::set<ts::Ts> seconds;
  for (uint32_t host = 0; host < 50; ++host) seconds.insert(randomTicker::Target(w, 600, {host * 7919u}));
  EXPECT_GT(seconds.size(), 40u);
  for (ts::Ts s : seconds) {
    EXPECT_GE(s, w);
    EXPECT_LT(s, w + 600);
  }
}

TEST(RandomTicker, SlowReaderGetsOneTickAndNoBacklog) {
  const ts::Ts w0 = kStart - kStart % 60;
  Drive d(w0, 60, 3);
  d.RunTo(w0 + 3 * 60 + 10, /*read=*/false);
  const auto first = d.TakeWaiting();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, randomTicker::Target(w0, 60, {3})) << "the tick offered in the first window";
  const ts::Ts takenWindow = w0 + 3 * 60;
  d.RunTo(takenWindow + 2 * 60);
  ASSERT_FALSE(d.ticks.empty());
  // The window in which it was read gets no tick of its own, even when its target lies ahead.
  EXPECT_EQ(d.ticks[0].value, randomTicker::Target(takenWindow + 60, 60, {3}));
}

// The wall clock set back or forward while the ticker waits (the steady clock goes on): the
// ticker notices it at its next look (within a minute) and ticks in the window of the new time
// that holds that look, or the next one when that window's second has passed. A small step back
// gives the window of the last tick no second tick; a step forward gives one tick, not one per
// window jumped over.
TEST(RandomTicker, AWallClockSteppedBackOrForwardTicksWithinTheWindowsAfterTheStep) {
  struct Case {
    const char* name;
    int64_t step;
  };
  for (const Case& c : {Case{"back a day", -86400}, Case{"back an hour", -3600}, Case{"back 90 s", -90},
                        Case{"back 5 s", -5}, Case{"forward an hour", 3600}}) {
    const ts::Ts w0 = kStart - kStart % 60;
    Drive d(w0, 60, 3);
    d.RunTo(w0 + 2 * 60);
    ASSERT_EQ(d.ticks.size(), 2u) << c.name;  // the first two windows'
    const ts::Ts before = ts::Now();
    d.clock().StepWall(seconds(c.step));
    const ts::Ts at = ts::Now();
    d.RunTo(at + 4 * 60);
    const std::vector<Drive::Tick> after(d.ticks.begin() + 2, d.ticks.end());
    ASSERT_FALSE(after.empty()) << c.name;
    EXPECT_LE(after[0].takenAt, at + 60 + 2 * 60) << c.name;
    std::set<ts::Ts> windows;
    for (const Drive::Tick& t : after) {
      EXPECT_TRUE(windows.insert(t.value - t.value % 60).second) << c.name << ": two ticks in one window at " << t.value;
      if (c.step < 0) {
        EXPECT_EQ(t.value, randomTicker::Target(t.value, 60, {3})) << c.name;
      }
    }
    if (c.step > 0) {
      EXPECT_LE(after[0].takenAt, at + 60) << c.name;
      EXPECT_LE(after.size(), 5u) << c.name;
    } else {
      EXPECT_GE(after.size(), 3u) << c.name;
    }
    if (c.step <= -60) {
      EXPECT_LT(after[0].value, before) << c.name << ": the tick waited for the old time";
    }
    if (c.step == -5) {
      const ts::Ts last = d.ticks[1].value;
      EXPECT_FALSE(windows.count(last - last % 60)) << c.name << ": a second tick in the window of " << last;
    }
  }
}

TEST(RandomTicker, IntervalBelowOneSecondTicksEverySecond) {
  Drive d(kStart, 0, 0);
  d.RunTo(kStart + 5);
  ASSERT_EQ(d.ticks.size(), 5u);
  for (size_t i = 0; i < d.ticks.size(); ++i) EXPECT_EQ(d.ticks[i].value, kStart + 1 + i) << i;
}

TEST(RandomTicker, StopTwiceClosesTheTicks) {
  Drive d(kStart, 60, 0);
  d.ticker().Stop();
  d.ticker().Stop();
  auto r = d.ticker().C().RecvUntil(std::chrono::steady_clock::now() + seconds(30));
  EXPECT_EQ(r.status, core::RecvStatus::kClosed);
}

using core::CountingClock;

// No timer of every second: between two ticks of a 10-minute window the ticker sets a timer for
// each minute at most (it looks at the wall clock once a minute), and one to aim after a take.
TEST(RandomTicker, SetsNoTimerOfEverySecond) {
  const ts::Ts w0 = kStart - kStart % 600;
  CountingClock clock(core::FromUnixNano(int64_t{w0} * 1'000'000'000));
  core::ScopedClock scoped(clock);
  randomTicker ticker(600, {5});
  int ticks = 0;
  for (int s = 0; s < 3 * 600; ++s) {
    clock.Advance(seconds(1));
    if (ticker.C().TryRecv().status == core::RecvStatus::kValue) ++ticks;
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_LE(clock.scheduled.load(), 3 * (10 + 2));
}

TEST(RandomTicker, StopWithdrawsATickNotTakenAndClosesTheTicks) {
  const ts::Ts w0 = kStart - kStart % 60;
  Drive d(w0, 60, 3);
  d.RunTo(w0 + 60, /*read=*/false);  // the first window's tick is offered and left
  d.ticker().Stop();
  EXPECT_EQ(d.ticker().C().TryRecv().status, core::RecvStatus::kClosed);
  d.clock().Advance(seconds(120));
  EXPECT_EQ(d.clock().Pending(), 0u) << "no timer left";
}

// (RandomTick's own tickers live as long as the process, which a test program outlives.)
TEST(RandomTick, RealTickerDeliversOnTheRealClock) {
  auto ticker = newRandomTicker(1, {42});
  auto r = ticker->C().RecvUntil(std::chrono::steady_clock::now() + seconds(30));
  ASSERT_EQ(r.status, core::RecvStatus::kValue);
  EXPECT_LE(*r.value, ts::Now());
}

TEST(SysHooks, HostInfoOverrideAndStderrAsFile) {
  auto [info, err] = GetHostInfo("forced-name");
  EXPECT_EQ(info.Hostname, "forced-name");
  auto [n, werr] = Stderr()->Write("", 0);
  EXPECT_FALSE(werr) << werr.message();
  EXPECT_EQ(Stderr(), Stderr());
}

}  // namespace
}  // namespace ks::provider::sys
