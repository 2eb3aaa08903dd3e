// The end waiter on Linux: one thread waits on an epoll set that holds a copy of each watched
// pidfd (a pidfd turns readable when its process ends).
#include "provider/ps/end_waiter.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/fmt.h"
#include "core/panic.h"

namespace ks::provider::ps::platform {

namespace {

class waiter {
 public:
  core::Error Watch(int handle, std::function<void()> fn) {
    if (core::Error err = start()) return err;
    const int fd = fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return core::Errorf("watch the end of a process: %s", std::strerror(errno));
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = next_++;
    watches_.emplace(id, std::make_pair(fd, std::move(fn)));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int err = errno;
      watches_.erase(id);
      close(fd);
      return core::Errorf("watch the end of a process: %s", std::strerror(err));
    }
    return {};
  }

 private:
  // The set and its thread, made by the first watch; a thread that cannot start is tried again by
  // the next watch.
  core::Error start() {
    std::lock_guard<std::mutex> lock(startMu_);
    if (running_) return {};
    if (ep_ < 0 && (ep_ = epoll_create1(EPOLL_CLOEXEC)) < 0) {
      return core::Errorf("watch the ends of processes: %s", std::strerror(errno));
    }
    if (core::Error err = core::TrySpawnDetached([this] { run(); })) {
      return core::Errorf("watch the ends of processes: %s", err);
    }
    running_ = true;
    return {};
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      const int n = epoll_wait(ep_, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        core::ThrowPanic(core::Sprintf("end waiter: epoll_wait: %s", std::strerror(errno)));
      }
      for (int i = 0; i < n; ++i) {
        std::pair<int, std::function<void()>> watch;
        {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = watches_.find(events[i].data.u64);
          if (it == watches_.end()) continue;
          watch = std::move(it->second);
          watches_.erase(it);
        }
        // Closing the last copy takes it out of the set as well.
        close(watch.first);
        watch.second();
      }
    }
  }

  std::mutex startMu_;
  bool running_ = false;  // under startMu_
  int ep_ = -1;           // made under startMu_, then only read
  std::mutex mu_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::pair<int, std::function<void()>>> watches_;
};

// Never destroyed: its thread runs until the process ends.
waiter& theWaiter() {
  static waiter* const w = new waiter;
  return *w;
}

}  // namespace

core::Error WatchEnd(uintptr_t handle, std::function<void()> fn) {
  return theWaiter().Watch(static_cast<int>(handle), std::move(fn));
}

}  // namespace ks::provider::ps::platform
