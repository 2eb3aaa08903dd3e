// Elevation and the ptrace capability on Linux, for real: this process as it runs, and children
// that give up root or the capability before they ask.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "sys/privileges.h"

namespace ks::sys {
namespace {

struct Caps {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  bool Get() { return syscall(SYS_capget, &header, data) == 0; }
  bool Set() { return syscall(SYS_capset, &header, data) == 0; }
  static constexpr uint32_t kBit = 1u << CAP_SYS_PTRACE;
};

bool RootWithPtrace() {
  Caps c;
  return geteuid() == 0 && c.Get() && (c.data[0].effective & Caps::kBit);
}

// Whatever this process was started as (root; or under setpriv --reuid=65534, or under
// capsh --drop=cap_sys_ptrace), the answer follows its uid and its permitted capabilities.
TEST(PrivilegesLinux, AnswerFollowsTheProcesssUidAndCapabilities) {
  Caps c;
  ASSERT_TRUE(c.Get());
  const bool ptracePermitted = (c.data[0].permitted & Caps::kBit) != 0;
  EXPECT_EQ(CurrentProcessHasPrivileges(1), geteuid() == 0);
  EXPECT_EQ(CurrentProcessHasPrivileges(5), geteuid() == 0 && ptracePermitted);
  EXPECT_EQ(CurrentProcessHasPrivileges(4), ptracePermitted);
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
}

// Capabilities belong to a thread: a fresh thread can drop the effective bit and raise it again
// from the permitted set without touching the rest of the process.
TEST(PrivilegesLinux, PermittedCapabilityIsRaisedIntoTheEffectiveSet) {
  if (!RootWithPtrace()) GTEST_SKIP() << "needs root with CAP_SYS_PTRACE";
  bool dropped = false, raised = false, effectiveAfter = false;
  std::thread([&] {
    Caps c;
    if (!c.Get()) return;
    c.data[0].effective &= ~Caps::kBit;
    dropped = c.Set();
    raised = platform::TryToGetSeDebugPrivilege();
    Caps after;
    effectiveAfter = after.Get() && (after.data[0].effective & Caps::kBit);
  }).join();
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(raised);
  EXPECT_TRUE(effectiveAfter);
}

// What setpriv --reuid=65534 does: leaving uid 0 clears the capability sets.
TEST(PrivilegesLinuxDeathTest, NobodyIsNotPrivileged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  EXPECT_EXIT(
      {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        _exit(CurrentProcessHasPrivileges(5) || CurrentProcessHasPrivileges(4) || CurrentProcessHasPrivileges(1) ? 1
                                                                                                                 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// What capsh --drop=cap_sys_ptrace gives: still uid 0, so an administrator, but without the
// capability in any set, so not privileged.
TEST(PrivilegesLinuxDeathTest, RootWithoutPtraceIsNotPrivileged) {
  if (!RootWithPtrace()) GTEST_SKIP() << "needs root with CAP_SYS_PTRACE";
  EXPECT_EXIT(
      {
        Caps c;
        if (!c.Get()) _exit(3);
        c.data[0].effective &= ~Caps::kBit;
        c.data[0].permitted &= ~Caps::kBit;
        if (!c.Set()) _exit(3);
        const bool admin = CurrentProcessHasPrivileges(1);
        const bool full = CurrentProcessHasPrivileges(5);
        _exit(admin && !full ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ks::sys
