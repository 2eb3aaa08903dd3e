// The turn threads of the instance managers: a bounded number of steps at once, a program's
// starts one at a time in its lane, and a lane held up by a start that hangs holding up nothing
// else.
#include "supervisor/instance/turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/chan.h"
#include "supervisor/fake_agent.h"

namespace ks::supervisor::instance {
namespace {

using namespace ks::supervisor::testing;

TEST(Turns, AtMostTheBoundRunAtOnce) {
  core::Latch letGo;
  std::atomic<int> running{0}, most{0}, done{0};
  constexpr int kJobs = 3 * kTurnThreads;
  for (int i = 0; i < kJobs; ++i) {
    PostTurn([&] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      letGo.Wait();
      --running;
      ++done;
    });
  }
  EXPECT_TRUE(Eventually([&] { return running.load() == static_cast<int>(kTurnThreads); }));
  letGo.Close();
  EXPECT_TRUE(Eventually([&] { return done.load() == kJobs; }));
  EXPECT_EQ(most.load(), static_cast<int>(kTurnThreads));
}

TEST(Turns, ALaneRunsItsJobsInOrderOneAtATimeAndAHungOneHoldsUpOnlyItsLane) {
  const int held = 0, other = 0;
  core::Latch hung, letGo;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inHeldLane{0}, twice{0}, otherDone{0}, steps{0};
  PostTurn([&] {
    hung.Close();
    letGo.Wait();
  }, &held);
  for (int i = 0; i < 5; ++i) {
    PostTurn([&, i] {
      if (++inHeldLane > 1) ++twice;
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      }
      --inHeldLane;
    }, &held);
  }
  for (int i = 0; i < 20; ++i) PostTurn([&] { ++otherDone; }, &other);
  for (int i = 0; i < 20; ++i) PostTurn([&] { ++steps; });
  EXPECT_TRUE(Eventually([&] { return otherDone.load() == 20 && steps.load() == 20; }));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(order.empty());
  }
  letGo.Close();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return order.size() == 5;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(twice.load(), 0);
}

}  // namespace
}  // namespace ks::supervisor::instance
