// The administrator test and the debug-privilege attempt on Linux: effective uid 0, and
// CAP_SYS_PTRACE in the calling thread's effective set.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/fmt.h"
#include "sys/privileges.h"

namespace ks::sys::platform {

namespace {

struct Caps {
  // Process id 0 means the calling thread. Version 3 spreads each capability set over two 32-bit
  // words, hence the array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

// CAP_SYS_PTRACE is 19, so its bit is 1 << 19 in word 0.
constexpr uint32_t kPtraceBit = 1u << (CAP_SYS_PTRACE % 32);
constexpr int kPtraceWord = CAP_SYS_PTRACE / 32;

}  // namespace

// There is no linked token here, so the verdict is elevated or not an administrator, never
// unelevated.
internal::adminType IsAdmin() {
  const uid_t euid = geteuid();
  std::string text = core::Sprintf("isAdmin: euid %d;", euid);
  if (euid == 0) {
    internal::LogPrivilegeLine(true, text + " elevated admin");
    return internal::kElevatedAdmin;
  }
  internal::LogPrivilegeLine(false, text + " not an admin");
  return internal::kNotAdmin;
}

bool TryToGetSeDebugPrivilege() {
  Caps caps;
  // Reads all the sets first, because capset writes them back whole; changing one bit of what was
  // read keeps the other capabilities as they were.
  if (syscall(SYS_capget, &caps.header, caps.data) != 0) {
    internal::LogPrivilegeLine(false, "tryToGetSeDebugPrivilege: capget failed");
    return false;
  }
  __user_cap_data_struct& word = caps.data[kPtraceWord];
  if (!(word.effective & kPtraceBit)) {
    // The kernel refuses an effective capability that is not permitted, so capset is not tried.
    if (!(word.permitted & kPtraceBit)) {
      internal::LogPrivilegeLine(false, "tryToGetSeDebugPrivilege: CAP_SYS_PTRACE not permitted");
      return false;
    }
    word.effective |= kPtraceBit;
    if (syscall(SYS_capset, &caps.header, caps.data) != 0) {
      internal::LogPrivilegeLine(false, "tryToGetSeDebugPrivilege: capset failed");
      return false;
    }
  }
  internal::LogPrivilegeLine(true, "tryToGetSeDebugPrivilege: success");
  return true;
}

}  // namespace ks::sys::platform
