// The end waiter's cost in threads (Linux, where this process's threads are listed in /proc).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "child.h"
#include "test_threads.h"

namespace ks::provider::ps::testing {

TEST(OnEnd, WatchingManyProcessesTakesOneThread) {
  std::vector<std::shared_ptr<Process>> children;
  for (int i = 0; i < 20; ++i) {
    children.push_back(StartChild("sleep"));
    ASSERT_NE(children.back(), nullptr);
  }
  // The waiter's thread may run already, started by an earlier watch of this program.
  const int before = ThreadsOfThisProcess();
  for (auto& c : children) ASSERT_FALSE(c->OnEnd([] {}));
  EXPECT_LE(ThreadsOfThisProcess(), before + 1);
  for (auto& c : children) c->Kill(kSigKill);
}

}  // namespace ks::provider::ps::testing
