/*
 * Exercises sturdily::Run, which calls a function again after a panic until it returns, then
 * reports the number of panics caught, or gives up with a panic of its own when they come too fast
 * for too long. The tests of rates and delays install a FakeClock and advance it themselves, so
 * the expected counts are exact. GiveUpMessage catches the final panic and hands its text to the
 * tests.
 */
#include "sturdily/sturdily.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/panic.h"

#include <thread>

namespace ks::sturdily {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

TEST(Sturdily, ReturnsTheNumberOfPanicsCaught) {
  EXPECT_EQ(sturdily::Run([] {}), 0);
  int calls = 0;
  EXPECT_EQ(sturdily::Run([&] {
              if (++calls <= 2) core::ThrowPanic("again");
            }),
            2);
  EXPECT_EQ(calls, 3);
}

// f panics every `step` of fake time; returns the message Run gave up with.
std::string GiveUpMessage(const RunOptions* opts, core::Duration step) {
  core::FakeClock fake;
  core::ScopedClock use(fake);
  try {
    sturdily::Run([&] {
      fake.Advance(step);
      core::ThrowPanic("tick failed");
    }, opts);
  } catch (const core::Panic& p) {
    return p.value();
  }
  return "returned";
}

// The count is the 11 panics up to the one that crosses the rate, plus 1000 more steps of 1 ms.
TEST(Sturdily, DefaultsGiveUpOneSecondAfterTheWarmUp) {
  // Ten panics warm the average up; the eleventh rises above 1/s; a second of panics later Run
  // gives up, counting all of them.
  EXPECT_THAT(GiveUpMessage(nullptr, 1ms), StartsWith("giving up after 1011 errors at 1000.00/sec since "));
}

TEST(Sturdily, ZeroRateAndTimeoutMeanOne) {
  RunOptions o;  // RateLimit 0, Timeout 0
  o.Logger = [](const std::string&) {};
  EXPECT_THAT(GiveUpMessage(&o, 1ms), StartsWith("giving up after 1011 errors"));
}

// The first panic comes at 10 ms and its age reaches 30 s after 3000 more steps of 10 ms, so 3001
// are counted; no warm-up delays the start here.
TEST(Sturdily, ThirtySecondAgeChecksFromTheFirstPanic) {
  RunOptions o;
  o.Timeout = 30s;
  o.Logger = [](const std::string&) {};
  EXPECT_THAT(GiveUpMessage(&o, 10ms), StartsWith("giving up after 3001 errors"));
}

TEST(Sturdily, PanicsBelowTheRateNeverGiveUp) {
  core::FakeClock fake;
  core::ScopedClock use(fake);
  RunOptions o;
  o.RateLimit = 1;
  o.Logger = [](const std::string&) {};
  int calls = 0;
  EXPECT_EQ(sturdily::Run([&] {
              fake.Advance(2s);  // half a panic per second
              if (++calls < 100) core::ThrowPanic("slow");
            }, &o),
            99);
}

TEST(Sturdily, PrintStackReportsThroughTheDefaultWriter) {
  RunOptions o;
  o.PrintStack = true;
  int calls = 0;
  testing::internal::CaptureStderr();
  sturdily::Run([&] {
    if (++calls == 1) core::ThrowPanic("first failure");
  }, &o);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[sturdily] first failure\n"), 20u);  // behind "YYYY/MM/DD HH:MM:SS "
  EXPECT_EQ(err[4], '/');
}

TEST(Sturdily, RetryDelaySleepsBetweenCalls) {
  core::FakeClock fake;
  core::ScopedClock use(fake);
  RunOptions o;
  o.RetryDelay = 3s;
  o.Logger = [](const std::string&) {};
  int calls = 0;
  core::SteadyTime start = fake.Steady();
  std::thread runner([&] {
    sturdily::Run([&] {
      if (++calls == 1) core::ThrowPanic("once");
    }, &o);
  });
  // The runner must be asleep on the fake clock first: an Advance made before the sleep began
  // would not wake it, and join would hang.
  fake.WaitPending(1);
  fake.Advance(3s);
  runner.join();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fake.Steady() - start, 3s);
}

}  // namespace
}  // namespace ks::sturdily
