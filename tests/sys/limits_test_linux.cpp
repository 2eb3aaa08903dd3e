// The open-file limit raised to its hard limit.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "sys/limits.h"

namespace ks::sys {
namespace {

TEST(OpenFileLimitLinux, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 64u);
  // A low soft limit under the same hard one, as a service manager may hand it over.
  rlimit low{64, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(GetOpenFileLimit().soft, 64u);
  const OpenFileLimit after = RaiseOpenFileLimit();
  const OpenFileLimit now = GetOpenFileLimit();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(after.soft, now.soft);
  EXPECT_EQ(now.hard, static_cast<uint64_t>(saved.rlim_max));
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.soft, static_cast<uint64_t>(saved.rlim_max));
  } else {
    EXPECT_GT(now.soft, 64u);
  }
}

}  // namespace
}  // namespace ks::sys
