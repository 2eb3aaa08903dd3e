#include "core/panic.h"

#include <gtest/gtest.h>

#include "core/no_room_linux.h"

namespace ks::core {
namespace {

// A thread the system refuses is TrySpawn's error, not a panic: the function does not run.
TEST(TrySpawnDeathTest, AThreadTheSystemRefusesIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        if (!ks::no_room::BecomeNobody() || !ks::no_room::NoRoomForTasks()) _exit(3);
        bool ran = false;
        Result<std::thread> r = TrySpawn([&] { ran = true; });
        std::fprintf(stderr, "%s\n", r.err.message().c_str());
        _exit(r.err && !r.value.joinable() && !ran && TrySpawnDetached([] {}) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^cannot start a thread: resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace ks::core
