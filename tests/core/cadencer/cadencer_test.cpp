#include "core/cadencer/cadencer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "../counting_clock.h"
#include "core/panic.h"

namespace ks::cadencer {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1'700'000'000 * kSecond;  // a whole second

core::SteadyTime Deadline() { return std::chrono::steady_clock::now() + 30s; }

// Whether the queue holds a tick, without taking it.
bool Waiting(const std::shared_ptr<Subscriber>& s) { return s->C().Len() == 1; }

// A one-second ticker without alignment, driven by a fake clock. A witness subscriber takes every
// tick; once it has one, the next call that takes the ticker's lock returns only after the whole
// tick was delivered, so Tick() leaves every subscriber's queue settled.
class CadencerTest : public testing::Test {
 protected:
  CadencerTest() : use_(fake_) {
    ticker_ = New(1s, -1ns);
    witness_ = ticker_->Subscribe("witness");
    witness_->C();
    fake_.WaitPending(1);  // the periodic ticker is made
  }

  // Advances one period; returns the tick's time.
  core::Time Tick() {
    fake_.Advance(1s);
    auto got = witness_->C().RecvUntil(Deadline());
    EXPECT_EQ(got.status, core::RecvStatus::kValue);
    ticker_->Dropped();
    return got.value.value_or(core::Time{});
  }

  // Ticks n times; returns the numbers (1 to n) of the ticks that s received, taking each.
  std::vector<int> Deliveries(const std::shared_ptr<Subscriber>& s, int n) {
    std::vector<int> got;
    for (int i = 1; i <= n; ++i) {
      Tick();
      if (s->C().TryRecv().status == core::RecvStatus::kValue) got.push_back(i);
    }
    return got;
  }

  core::FakeClock fake_{core::FromUnixNano(kStart)};
  core::ScopedClock use_;
  std::unique_ptr<Ticker> ticker_;
  std::shared_ptr<Subscriber> witness_;
};

TEST(Cadencer, AlignsOnTheOffsetThenTicksEveryPeriod) {
  struct Case {
    int64_t startMs, offsetMs, alignedMs;  // past kStart
  };
  const Case cases[] = {
      {300, 0, 1000},   // the next whole second
      {0, 0, 0},        // already on it: no wait
      {300, 500, 500},  // later in this second
      {700, 500, 1500}, // passed: in the next second
      {300, -1, 300},   // no alignment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.startMs << "ms offset " << c.offsetMs << "ms");
    core::FakeClock fake(core::FromUnixNano(kStart + c.startMs * 1'000'000));
    core::ScopedClock use(fake);
    std::unique_ptr<Ticker> t = New(1s, std::chrono::milliseconds(c.offsetMs));
    core::Chan<core::Time> ch = t->Subscribe("s")->C();
    fake.WaitPending(1);  // the alignment wait, or the periodic ticker
    fake.Advance(std::chrono::milliseconds(c.alignedMs - c.startMs));
    fake.WaitPending(1);  // the periodic ticker, made at the aligned instant
    for (int64_t n = 1; n <= 3; ++n) {
      fake.Advance(1s);
      auto got = ch.RecvUntil(Deadline());
      ASSERT_EQ(got.status, core::RecvStatus::kValue);
      EXPECT_EQ(core::UnixNano(*got.value), kStart + (c.alignedMs + n * 1000) * 1'000'000);
    }
    EXPECT_EQ(t->Dropped(), 0);
  }
}

using core::CountingClock;

// The ticker sleeps until the tick that a subscriber is due at: the ticks in between set no timer
// and wake nothing, and deliveries still come on the whole periods.
TEST(Cadencer, SleepsUntilTheNextTickDueToASubscriber) {
  CountingClock fake(core::FromUnixNano(kStart));
  core::ScopedClock use(fake);
  std::unique_ptr<Ticker> t = New(1s, -1ns);
  std::shared_ptr<Subscriber> s = t->Subscribe("poll");
  core::Chan<core::Time> ch = s->C();
  s->SetPeriod(15, 0);
  fake.WaitPending(1);
  // From the second round on the ticker has settled: it sets its one timer after each delivery
  // (once more when the clock moved while it was setting it), not one a tick.
  for (int round = 1; round <= 3; ++round) {
    const int before = fake.scheduled.load();
    for (int i = 1; i < 15; ++i) fake.Advance(1s);
    if (round > 1) EXPECT_LE(fake.scheduled.load() - before, 2) << "round " << round;
    EXPECT_EQ(ch.Len(), 0u);
    fake.Advance(1s);
    auto got = ch.RecvUntil(Deadline());
    ASSERT_EQ(got.status, core::RecvStatus::kValue);
    EXPECT_EQ(core::UnixNano(*got.value), kStart + 15 * round * kSecond);
    fake.WaitPending(1);
  }
  t->Stop();
}

TEST(Cadencer, StopWhileAligningEndsTheWaitAndClosesQueues) {
  core::FakeClock fake(core::FromUnixNano(kStart + 300'000'000));
  core::ScopedClock use(fake);
  std::unique_ptr<Ticker> t = New(1s, 0ns);
  auto s = t->Subscribe("s");
  fake.WaitPending(1);
  t->Stop();
  EXPECT_EQ(s->C().RecvUntil(Deadline()).status, core::RecvStatus::kClosed);
  EXPECT_EQ(fake.Pending(), 0u) << "the alignment wait is taken back";
  t.reset();
}

// Once aligned the ticks run on the steady clock: a step of the wall clock either way pauses no
// tick and adds none, and each tick carries the wall time of its moment.
TEST_F(CadencerTest, AWallClockStepPausesNothingAndAddsNothing) {
  std::shared_ptr<Subscriber> s = ticker_->Subscribe("poll");
  s->C();
  for (int64_t step : {-3600, -90, 3600}) {
    SCOPED_TRACE(testing::Message() << "step " << step << "s");
    fake_.StepWall(std::chrono::seconds(step));
    const core::Time stepped = core::Now();
    EXPECT_EQ(Tick(), stepped + 1s);
    EXPECT_EQ(s->C().TryRecv().status, core::RecvStatus::kValue);
    EXPECT_EQ(Deliveries(s, 3), (std::vector<int>{1, 2, 3}));
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(CadencerTest, PeriodAndPhase) {
  struct Case {
    int period, phase;
    std::vector<int> want;
  };
  const Case cases[] = {
      {3, 0, {3, 6, 9}},
      {3, 2, {1, 4, 7}},
      {3, -1, {1, 4, 7}},
      {3, 7, {1, 4, 7}},
      {1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.period << " phase " << c.phase);
    auto s = ticker_->Subscribe("s");
    s->C();
    s->SetPeriod(c.period, c.phase);
    EXPECT_EQ(Deliveries(s, 9), c.want);
  }
}

TEST_F(CadencerTest, PeriodZeroStopsDeliveryUntilANewPeriod) {
  auto s = ticker_->Subscribe("s");
  s->C();
  s->SetPeriod(0, 5);
  EXPECT_EQ(Deliveries(s, 3), std::vector<int>{});
  s->SetPeriod(2, -1);
  EXPECT_EQ(Deliveries(s, 4), (std::vector<int>{1, 3}));
}

TEST_F(CadencerTest, AnUnstartedSubscriberGetsNothingAndDropsNothing) {
  auto s = ticker_->Subscribe("idle");
  Tick();
  Tick();
  EXPECT_EQ(s->C().Len(), 0u);
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"idle", 0}, {"ticker", 0}, {"witness", 0}}));
}

TEST_F(CadencerTest, AnUntakenTickIsReplacedByTheNewestAndCounted) {
  auto s = ticker_->Subscribe("slow");
  s->C();
  Tick();
  core::Time second = Tick();
  auto got = s->C().TryRecv();
  ASSERT_EQ(got.status, core::RecvStatus::kValue);
  EXPECT_EQ(*got.value, second);
  EXPECT_EQ(ticker_->Dropped(), 1);
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"slow", 1}, {"ticker", 1}, {"witness", 0}}));
}

TEST_F(CadencerTest, TheTotalShadowsASubscriberNamedTicker) {
  auto s = ticker_->Subscribe("ticker");
  s->C();
  auto other = ticker_->Subscribe("other");
  other->C();
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(ticker_->DroppedDetails()["ticker"], 4);
}

TEST_F(CadencerTest, ChangingThePeriodRemovesAWaitingTick) {
  auto s = ticker_->Subscribe("s");
  s->C();
  Tick();
  s->SetPeriod(1, 0);  // unchanged: the tick stays
  EXPECT_TRUE(Waiting(s));
  // Changed: the tick is taken out, and the skip count (1 for period 2, phase 0) drops by one.
  s->SetPeriod(2, 0);
  EXPECT_FALSE(Waiting(s));
  EXPECT_EQ(Deliveries(s, 4), (std::vector<int>{1, 3}));
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(CadencerTest, DroppedRateRuleClosesBelowTheMinimum) {
  struct Case {
    int pct, taken;
    bool nuked;
  };
  const Case cases[] = {
      {10, 28, true},    // 28 * 100 / 32 = 87 < 90
      {10, 29, false},   // 90
      {0, 28, false},    // rule off
      {100, 28, false},  // rule off
      {50, 16, false},   // 50 is not below 50
      {49, 16, true},    // 50 < 51
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pct " << c.pct << " taken " << c.taken);
    auto s = ticker_->Subscribe("s");
    s->C();
    s->NukeOnDroppedRate(c.pct);
    // One recorded outcome per tick, the last a loss: a taken tick finds the queue emptied, a
    // loss finds the previous tick still there, right after a taken one (a run of losses would
    // count once).
    int losses = 32 - c.taken;
    int gap = c.taken / losses;
    std::vector<bool> outcomes(32, true);
    for (int l = 0; l < losses; ++l) outcomes[31 - l * (gap + 1)] = false;
    for (int i = 0; i < 32; ++i) {
      if (outcomes[i]) s->C().TryRecv();
      Tick();
      EXPECT_FALSE(s->NukedByDroppedRate() && i < 31) << "closed early at outcome " << i;
    }
    EXPECT_EQ(s->NukedByDroppedRate(), c.nuked);
    EXPECT_EQ(s->C().IsClosed(), c.nuked);
    EXPECT_TRUE(ticker_->IsSubscribed("s"));
  }
}

TEST_F(CadencerTest, ARunOfLossesCountsAsOneOutcome) {
  auto s = ticker_->Subscribe("s");
  s->C();
  s->NukeOnDroppedRate(10);
  for (int i = 0; i < 31; ++i) {
    s->C().TryRecv();
    Tick();
  }
  // Counted one by one, the fourth loss in a row would bring the share to 28 of 32.
  for (int i = 0; i < 10; ++i) Tick();
  EXPECT_FALSE(s->NukedByDroppedRate());
  EXPECT_FALSE(s->C().IsClosed());
  EXPECT_EQ(ticker_->DroppedDetails()["s"], 10);
}

TEST(CadencerLifecycle, DryAndStoppedSubscriptionsAreClosedAtOnce) {
  core::FakeClock fake;
  core::ScopedClock use(fake);
  std::unique_ptr<Ticker> t = New(1s, -1ns);
  auto dry = t->DrySubscribe("dry");
  EXPECT_TRUE(dry->C().IsClosed());
  EXPECT_TRUE(t->IsSubscribed("dry"));
  EXPECT_FALSE(t->IsSubscribed("other"));

  auto open = t->Subscribe("open");
  t->Stop();
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(t->StopCh().IsClosed());
  EXPECT_TRUE(open->C().IsClosed()) << "by Stop itself";
  EXPECT_TRUE(t->Subscribe("late")->C().IsClosed());
}

TEST(CadencerLifecycle, FinishChClosesWhenStoppedWithNoEntryLeft) {
  core::FakeClock fake;
  core::ScopedClock use(fake);
  {
    std::unique_ptr<Ticker> t = New(1s, -1ns);
    t->Stop();
    EXPECT_TRUE(t->FinishCh().IsClosed());
    t->Stop();  // does nothing
    EXPECT_TRUE(t->Stopped());
  }
  std::unique_ptr<Ticker> t = New(1s, -1ns);
  auto a = t->Subscribe("a");
  auto nuked = t->Subscribe("nuked");
  nuked->Nuke();
  EXPECT_TRUE(nuked->C().IsClosed());
  t->Stop();
  EXPECT_FALSE(t->FinishCh().IsClosed());
  a->Unsubscribe();
  a->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("a"));
  EXPECT_FALSE(t->FinishCh().IsClosed());  // a nuked subscriber still holds its entry
  nuked->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().IsClosed());
}

TEST_F(CadencerTest, SubscribingAgainReplacesAndCarriesTheDropCount) {
  auto old = ticker_->Subscribe("s");
  old->C();
  Tick();
  Tick();
  old->Nuke();  // closed before the replacement: it still gives up the name
  auto fresh = ticker_->Subscribe("s");
  EXPECT_EQ(ticker_->DroppedDetails()["s"], 1);
  old->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("s"));

  fresh->C();
  auto third = ticker_->Subscribe("s");
  EXPECT_TRUE(fresh->C().IsClosed());
  EXPECT_FALSE(third->C().IsClosed());
  EXPECT_EQ(ticker_->DroppedDetails()["s"], 1);
  EXPECT_EQ(Deliveries(third, 2), (std::vector<int>{1, 2}));
  fresh->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("s"));
  third->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("s"));
}

TEST(CadencerLifecycle, NonPositivePeriodPanics) {
  EXPECT_THROW(New(0s, -1ns), core::Panic);
}

}  // namespace
}  // namespace ks::cadencer
