/*
 * Runs Set::Init in a child process that has given up root and its room for new tasks, and checks
 * that both members' Init ran once on the calling thread.
 */
#include "service/set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/no_room_linux.h"

namespace ks::service {
namespace {

class InitCounter : public Service {
 public:
  void Init() override {
    ++inits;
    thread = std::this_thread::get_id();
  }
  void Start() override {}
  void Stop() override {}
  std::atomic<int> inits{0};
  std::thread::id thread;
};

// With no thread to be had, every member's phase runs on the caller's thread all the same.
TEST(SetDeathTest, AMemberWhoseThreadCannotStartRunsOnTheCallersThread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The statement runs in a child, so the test process keeps its own user and limits. Exit code 3
  // means the setup failed, 1 a wrong count or thread.
  EXPECT_EXIT(
      {
        if (!ks::no_room::BecomeNobody() || !ks::no_room::NoRoomForTasks()) _exit(3);
        Set set;
        auto a = std::make_shared<InitCounter>();
        auto b = std::make_shared<InitCounter>();
        set.Add(a);
        set.Add(b);
        set.Init();
        const auto self = std::this_thread::get_id();
        _exit(a->inits == 1 && b->inits == 1 && a->thread == self && b->thread == self ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "service run without a thread of its own: cannot start a thread");
}

}  // namespace
}  // namespace ks::service
