#include "querycapture/initialize.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/digest/redis/command_table.h"
#include "proto/redis/digestlevel/digestlevel.h"
#include "queryagent/sample.h"

namespace ks::querycapture {
namespace {

TEST(QueryCaptureInitialize, RunsOnceUnderConcurrentFirstUse) {
  constexpr int kThreads = 8;
  // The threads set off together. A gate of a mutex and a condition variable, not std::latch: the
  // Windows build's std::latch waits on an atomic without a native wait, and the test once hung
  // under Wine with one thread left of the eight (the program itself waits on condition variables).
  std::mutex mu;
  std::condition_variable all;
  int arrived = 0;
  std::vector<const config::StringChoose*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        if (++arrived == kThreads) all.notify_all();
        all.wait(lock, [&] { return arrived == kThreads; });
      }
      Initialize();
      // Every caller returns only once the values are made.
      seen[i] = &queryagent::AutoChoice();
      EXPECT_EQ(seen[i]->String(), "auto");
      EXPECT_TRUE(queryagent::IdSet().empty());
      EXPECT_EQ(digest::redis::redisDigestFlags.load(), 1u);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const config::StringChoose* s : seen) EXPECT_EQ(s, seen[0]);

  // A later call builds nothing again: the Redis bits a level set stay.
  redis::digestlevel::Level& level = redis::digestlevel::currentLevel;
  ASSERT_TRUE(level.Increase());
  Initialize();
  EXPECT_EQ(digest::redis::redisDigestFlags.load(), 4u);
  EXPECT_EQ(&queryagent::AutoChoice(), seen[0]);
  level.Reset();
  EXPECT_EQ(digest::redis::redisDigestFlags.load(), 1u);
}

TEST(QueryCaptureInitialize, TheOptionValueAcceptsItsThreeTexts) {
  Initialize();
  config::StringChoose choice = queryagent::AutoChoice();
  for (const char* text : {"false", "true", "auto"}) EXPECT_FALSE(choice.Set(text)) << text;
  core::Error err = choice.Set("on");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "value not allowed");
  EXPECT_EQ(choice.String(), "auto");
}

}  // namespace
}  // namespace ks::querycapture
