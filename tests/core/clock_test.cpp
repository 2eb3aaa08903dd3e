/*
 * Checks timers, tickers, sleeping and time formatting on the system clock and on a fake one.
 * Real-time tests assert lower bounds on elapsed time and use long deadlines only to avoid
 * hanging. With the fake clock, time moves when Advance is called, so order and tick times can be
 * compared exactly; a test with a second thread must first wait until that thread's timer is
 * pending.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/panic.h"

namespace ks::core {
namespace {

using namespace std::chrono_literals;

TEST(Clock, RealAfterFiresOnceTheDurationHasPassed) {
  // Taken before After is called, so the measured span cannot come out shorter than the timer's
  // own.
  SteadyTime start = Steady();
  Chan<Time> ch = After(20ms);
  auto got = ch.RecvUntil(start + 10s);
  ASSERT_EQ(got.status, RecvStatus::kValue);
  EXPECT_GE(Steady() - start, 20ms);
}

TEST(Clock, RealTickerTicksAndStops) {
  Ticker t(5ms);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.C().RecvUntil(Steady() + 10s).status, RecvStatus::kValue);
  t.Stop();
  t.C().TryRecv();  // one tick may have been waiting
  // Fifty milliseconds is ten periods, long enough for a ticker still running to show itself.
  EXPECT_EQ(t.C().RecvUntil(Steady() + 50ms).status, RecvStatus::kEmpty);
  t.Stop();  // idempotent
}

// A call may own what uses the clock when it goes (a request's watcher cancels its deadline):
// neither a call that has run nor a cancelled one is destroyed under the clock's lock.
TEST(Clock, WhatACallOwnsMayUseTheClockWhenItGoes) {
  struct UsesClockWhenGone {
    UsesClockWhenGone(Clock* c, Latch g) : clock(c), gone(std::move(g)) {}
    Clock* clock;
    Latch gone;
    ~UsesClockWhenGone() {
      clock->Cancel(clock->Schedule(1h, [] {}));
      // Closed last, so a closed latch proves that the clock calls above returned.
      gone.Close();
    }
  };
  FakeClock fake;
  for (Clock* clock : {&SystemClock(), static_cast<Clock*>(&fake)}) {
    Latch ranGone, cancelledGone;
    auto ran = std::make_shared<UsesClockWhenGone>(clock, ranGone);
    auto cancelled = std::make_shared<UsesClockWhenGone>(clock, cancelledGone);
    clock->Schedule(0s, [ran] {});
    const uint64_t id = clock->Schedule(1h, [cancelled] {});
    // From here the scheduled calls hold the only references left, so each object dies when the
    // clock lets go of its call.
    ran.reset();
    cancelled.reset();
    EXPECT_TRUE(clock->Cancel(id));
    EXPECT_TRUE(cancelledGone.IsClosed());
    // Makes the fake clock run its due call; the wait below uses real time because the fake one
    // stands still.
    fake.Advance(1s);
    EXPECT_TRUE(ranGone.WaitUntil(std::chrono::steady_clock::now() + 10s));
  }
}

TEST(Clock, NonPositiveTickerPeriodPanics) { EXPECT_THROW(Ticker(0s), Panic); }

TEST(FakeClock, AdvanceRunsDueCallsInTimeOrderAndMovesBothClocks) {
  FakeClock fake;
  Time t0 = fake.Now();
  SteadyTime s0 = fake.Steady();
  std::vector<int> order;
  // Scheduled before the earlier call, so running in insertion order would give 2, 1.
  fake.Schedule(2s, [&] { order.push_back(2); });
  fake.Schedule(1s, [&] { order.push_back(1); });
  uint64_t never = fake.Schedule(5s, [&] { order.push_back(5); });
  fake.Advance(1500ms);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(fake.Cancel(never));
  fake.Advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(fake.Now() - t0, 11500ms);
  EXPECT_EQ(fake.Steady() - s0, 11500ms);
}

TEST(FakeClock, TickerDropsTicksWhileTheSlotIsFull) {
  FakeClock fake;
  // Must come before the Ticker, which is given no clock of its own.
  ScopedClock use(fake);
  Time t0 = fake.Now();
  Ticker t(1s);
  fake.Advance(3s);  // three ticks, the reader takes none
  auto first = t.C().TryRecv();
  ASSERT_EQ(first.status, RecvStatus::kValue);
  EXPECT_EQ(*first.value - t0, 1s);  // the first undelivered tick; the later two were dropped
  EXPECT_EQ(t.C().TryRecv().status, RecvStatus::kEmpty);
  fake.Advance(1s);
  // The tick at 4 s arrives on schedule, so dropping ticks did not stop or shift the ticker.
  EXPECT_EQ(*t.C().TryRecv().value - t0, 4s);
}

TEST(FakeClock, SleepReturnsWhenTimeIsAdvanced) {
  FakeClock fake;
  std::thread sleeper([&] { fake.Sleep(1h); });
  // Without this, Advance could run before Sleep sets its timer; the sleeper would then wait for
  // an hour nobody advances, and the join would hang.
  fake.WaitPending(1);
  fake.Advance(1h);
  sleeper.join();
}

TEST(TimeText, RFC3339NanoAndLocalLayout) {
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNano(0)), "1970-01-01T00:00:00Z");
  // Trailing zeros of the fraction are trimmed, so 999'000'000 ns prints as .999; a zero fraction
  // loses its dot too, as above.
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNano(1'136'214'245'999'000'000)), "2006-01-02T15:04:05.999Z");
  std::string local = LocalDateTime(Now());
  // The local zone varies by machine, so only the shape is checked; the size comes first to keep
  // the indexes in range.
  ASSERT_EQ(local.size(), 20u);
  EXPECT_EQ(local[4], '/');
  EXPECT_EQ(local[13], ':');
  EXPECT_EQ(local.back(), ' ');
}

}  // namespace
}  // namespace ks::core
