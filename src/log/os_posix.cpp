#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "log/os.h"

namespace ks::log::os {
namespace {

// The id, asked for once: a forked child forgets its parent's id and asks again.
std::atomic<int> cachedPid{0};

void ForgetPid() { cachedPid.store(0, std::memory_order_relaxed); }

}  // namespace

int Pid() {
  int pid = cachedPid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetPid);
  (void)registered;
  pid = static_cast<int>(::getpid());
  cachedPid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace ks::log::os
