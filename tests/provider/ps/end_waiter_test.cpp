// OnEnd: the end waiter's call when a watched process ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "child.h"
#include "core/chan.h"

namespace ks::provider::ps::testing {

namespace {

using namespace std::chrono_literals;

bool raisedSoon(const core::Latch& l) { return l.WaitUntil(std::chrono::steady_clock::now() + 60s); }

}  // namespace

// More children than one waiter thread takes on Windows (63): each end is seen once, before it is
// collected, and Wait then gives each its own status.
TEST(OnEnd, EachEndOfManyChildrenIsSeenOnceAndLeftToWait) {
  constexpr int kChildren = 70;
  std::vector<std::shared_ptr<Process>> children;
  std::vector<core::Latch> ended(kChildren);
  auto calls = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(StartChild("exit:" + std::to_string(i % 7)));
    ASSERT_NE(children.back(), nullptr);
    ASSERT_FALSE(children.back()->OnEnd([calls, done = ended[i]] {
      calls->fetch_add(1);
      done.Close();
    }));
  }
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_TRUE(raisedSoon(ended[i])) << "child " << i;
    auto [state, err] = children[i]->Wait();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(state->String(), "exit status " + std::to_string(i % 7));
  }
  EXPECT_EQ(calls->load(), kChildren);
}

// A process that ends after being watched, and one that has already ended (and been collected):
// both are called, whatever handle the caller keeps.
TEST(OnEnd, CallsForAnEndToComeAndOneThatCameAlready) {
  auto child = StartChild("sleep");
  ASSERT_NE(child, nullptr);
  // Watched through a second process object that is dropped (its handle closed) before the end.
  auto [found, ferr] = FindProcess(child->Pid());
  ASSERT_FALSE(ferr) << ferr.message();
  core::Latch later;
  ASSERT_FALSE(found->OnEnd([later] { later.Close(); }));
  found.reset();
  EXPECT_FALSE(later.IsClosed());
  ASSERT_FALSE(child->Kill(kSigKill));
  EXPECT_TRUE(raisedSoon(later));
  ASSERT_FALSE(child->Wait().err);

  core::Latch already;
  ASSERT_FALSE(child->OnEnd([already] { already.Close(); }));
  EXPECT_TRUE(raisedSoon(already));
}

}  // namespace ks::provider::ps::testing
