/*
 * Checks four things: turning a time into a 32-bit count of seconds, picking a hashed second
 * inside a window, the ticker that delivers such counts, and the boundary helpers in timeutil.
 * Tests that depend on the passing of time install a FakeClock through ScopedClock first and
 * create the ticker or channel afterwards, so that Advance decides when something is due.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <set>

#include "core/timeutil/timeutil.h"

namespace ks::ts {
namespace {

using namespace std::chrono_literals;

TEST(Ts, WholeSecondsOfUnixTimeInThirtyTwoBits) {
  EXPECT_EQ(FromTime(core::FromUnixNano(1'700'000'000'999'999'999)), 1'700'000'000u);
  EXPECT_EQ(FromTime(core::FromUnixNano(4'294'967'295LL * 1'000'000'000)), 4'294'967'295u);
  EXPECT_EQ(FromTime(core::FromUnixNano(4'294'967'296LL * 1'000'000'000)), 0u);  // 2106-02-07 06:28:16 wraps
}

TEST(Ts, RandomlyWithinIsFixedPerWindowAndSalt) {
  const Ts w = 1'700'000'040;  // a multiple of 60
  // The window starts at the multiple of 60 at or below the given time, so w and w + 59 share one
  // window and must share one answer.
  Ts r = RandomlyWithin(w, 60, {7});
  EXPECT_GE(r, w);
  EXPECT_LT(r, w + 60);
  for (Ts t = w; t < w + 60; ++t) EXPECT_EQ(RandomlyWithin(t, 60, {7}), r);
  EXPECT_EQ(RandomlyWithin(w, 60, {7, 1}), RandomlyWithin(w, 60, {7, 2}));  // only the first salt counts
  EXPECT_EQ(RandomlyWithinNext(w, 60), RandomlyWithinNext(w, 60, {0}));    // no salt hashes w itself
  // A window of one second leaves a single choice, as any hash modulo 1 is 0. The largest Ts
  // therefore comes back unchanged instead of wrapping.
  for (Ts t : {0u, 5u, 4'294'967'295u}) EXPECT_EQ(RandomlyWithinNext(t, 1, {9}), t);
}

TEST(Ts, RandomlyWithinNextHashesBigEndianBytes) {
  // MD5 of 00 00 00 00 begins f1 d3 ff 84: 0xf1d3ff84 % 600 = 4057202564 % 600 = 164.
  EXPECT_EQ(RandomlyWithinNext(0, 600), 164u);
  // Salts spread hosts over the window: over many salts more than one second is chosen.
  std::set<Ts> seen;
  for (uint32_t salt = 0; salt < 50; ++salt) seen.insert(RandomlyWithinNext(600, 600, {salt}));
  EXPECT_GT(seen.size(), 30u);
}

TEST(Ts, ZeroWindowPanics) { EXPECT_THROW(RandomlyWithin(5, 0), core::Panic); }

TEST(TsTicker, SlowReaderSeesTheFirstUndeliveredTickNeverTwo) {
  core::FakeClock fake;
  core::ScopedClock use(fake);
  auto ticker = NewTicker(1s).value;
  Ts start = FromTime(fake.Now());
  fake.Advance(1s);
  // The conversion thread may take a moment to move the tick over.
  auto first = ticker->C().RecvUntil(core::Steady() + 10s);
  ASSERT_EQ(first.status, core::RecvStatus::kValue);
  EXPECT_EQ(*first.value, start + 1);
  // The clock moves on only after the first tick was received, so the slot is free for the second
  // one and nothing is dropped.
  fake.Advance(1s);
  auto second = ticker->C().RecvUntil(core::Steady() + 10s);
  ASSERT_EQ(second.status, core::RecvStatus::kValue);
  EXPECT_EQ(*second.value, start + 2);
  ticker->Stop();
  fake.Advance(5s);
  EXPECT_EQ(ticker->C().TryRecv().status, core::RecvStatus::kEmpty);
}

TEST(TsTicker, UsesTheInnerTickerHook) {
  core::Chan<core::Time> inner(1);
  struct Fake : timeutil::Ticker {
    core::Chan<core::Time> ch;
    bool stopped = false;
    const core::Chan<core::Time>& C() const override { return ch; }
    void Stop() override { stopped = true; }
  };
  Fake* made = nullptr;
  core::Hook<std::unique_ptr<timeutil::Ticker>(core::Duration)>::Override o(newTickerHook, [&](core::Duration) {
    auto f = std::make_unique<Fake>();
    // The copy has to refer to the same queue as inner, because the test sends on inner while the
    // ticker reads from ch.
    f->ch = inner;
    // Ownership leaves with the returned pointer. The plain pointer is read again at the end,
    // while ticker is still in scope.
    made = f.get();
    return f;
  });
  auto ticker = NewTicker(1s).value;
  inner.Send(core::FromUnixNano(int64_t(42) * 1'000'000'000));
  inner.Send(core::FromUnixNano(int64_t(43) * 1'000'000'000));
  inner.Send(core::FromUnixNano(int64_t(44) * 1'000'000'000));
  // The first converted tick waits in the slot; later ones found it full and were dropped.
  auto got = ticker->C().RecvUntil(core::Steady() + 10s);
  EXPECT_EQ(*got.value, 42u);
  ticker->Stop();
  EXPECT_TRUE(made->stopped);
}

TEST(Timeutil, NextBoundary) {
  const int64_t noon = 1'700'006'400LL * 1'000'000'000;  // on a whole minute
  EXPECT_EQ(timeutil::NextBoundary(core::FromUnixNano(noon), 1min), core::FromUnixNano(noon));
  EXPECT_EQ(timeutil::NextBoundary(core::FromUnixNano(noon + 1), 1min), core::FromUnixNano(noon + 60'000'000'000));
}

TEST(Timeutil, ToBoundaryFiresAtTheNextWholeSecond) {
  // The clock starts 300 ms into a second, so the boundary is 700 ms away: 699 ms deliver nothing
  // and one more fires.
  core::FakeClock fake(core::FromUnixNano(1'700'000'000'300'000'000));
  core::ScopedClock use(fake);
  auto ch = timeutil::ToBoundary(1s);
  fake.Advance(699ms);
  EXPECT_EQ(ch.TryRecv().status, core::RecvStatus::kEmpty);
  fake.Advance(1ms);
  auto got = ch.TryRecv();
  ASSERT_EQ(got.status, core::RecvStatus::kValue);
  // The sum comes to 1'700'000'001'000'000'000, the whole second after the start.
  EXPECT_EQ(core::UnixNano(*got.value), 1'701'000'000'000'000'000 - 1'000'000'000'000'000 + 1'000'000'000);
}

}  // namespace
}  // namespace ks::ts
