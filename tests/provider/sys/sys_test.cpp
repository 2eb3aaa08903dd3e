#include "provider/sys/sys.h"

#include <gtest/gtest.h>

#include <set>

namespace ks::provider::sys {
namespace {

using std::chrono::seconds;

// Drives a ticker second by second under a fake clock: each second is handed to the ticker's
// thread (so it has taken it before the next one comes), and ticks are read as they are offered.
class Drive {
 public:
  Drive(ts::Ts start, ts::Ts interval, uint32_t salt)
      : clock_(core::FromUnixNano(int64_t{start} * 1'000'000'000)), scoped_(clock_),
        ticker_(interval, {salt}, seconds_) {}

  // Advances to second `until`; with read set, takes every tick offered (recording the second it
  // was taken at), otherwise leaves them (the seconds that find the ticker busy are dropped, as
  // the one-second timer drops them).
  void RunTo(ts::Ts until, bool read = true) {
    while (ts::Now() < until) {
      clock_.Advance(seconds(1));
      const core::Time now = clock_.Now();
      if (!read) {
        // Once a second is not taken the ticker waits on its delivery: later seconds are dropped.
        if (!blocked_) {
          blocked_ = core::SelectUntil(std::chrono::steady_clock::now() + seconds(2),
                                       core::SendCase(seconds_, now)) < 0;
        }
        continue;
      }
      blocked_ = false;
      for (;;) {
        std::optional<ts::Ts> tick;
        if (core::Select(core::SendCase(seconds_, now), core::RecvCase(ticker_.C(), &tick)) == 0) break;
        ticks.push_back({*tick, ts::Now()});
      }
    }
  }
  // Takes a tick that is offered at once.
  std::optional<ts::Ts> TakeWaiting() {
    auto r = ticker_.C().RecvUntil(std::chrono::steady_clock::now() + seconds(30));
    return r.value;
  }

  struct Tick {
    ts::Ts value, takenAt;
  };
  std::vector<Tick> ticks;
  randomTicker& ticker() { return ticker_; }

 private:
  core::FakeClock clock_;
  core::ScopedClock scoped_;
  core::Chan<core::Time> seconds_{0};
  bool blocked_ = false;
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

TEST(RandomTicker, IntervalBelowOneSecondTicksEverySecond) {
  Drive d(kStart, 0, 0);
  d.RunTo(kStart + 6);  // the tick of the last second is offered after the run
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
