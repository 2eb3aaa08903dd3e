// The end waiter on Windows: each waiter thread waits on its wake event and up to 63 process
// handles (copies of the watched ones) with WaitForMultipleObjects. A new watch goes to the first
// thread with room, whose event makes it take the new handle into its wait; a thread is added
// when every one is full. Threads whose handles have all ended stay for later watches.
#include "provider/ps/end_waiter.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/fmt.h"
#include "core/panic.h"
#include "w32/w32.h"

namespace ks::provider::ps::platform {

namespace {

constexpr size_t kPerThread = w32::kMaximumWaitObjects - 1;

// One waiter thread's handles, with the function of each; changed under the waiter's lock.
struct group {
  w32::HANDLE wake = 0;
  std::vector<w32::HANDLE> handles;
  std::vector<std::function<void()>> fns;
};

class waiter {
 public:
  core::Error Watch(w32::HANDLE handle, std::function<void()> fn) {
    const w32::HANDLE copy = w32::DuplicateOwnHandle(handle);
    if (copy == 0) return core::Error::New("watch the end of a process: DuplicateHandle failed");
    std::lock_guard<std::mutex> lock(mu_);
    group* g = nullptr;
    for (const auto& each : groups_) {
      if (each->handles.size() < kPerThread) {
        g = each.get();
        break;
      }
    }
    if (g == nullptr) {
      auto made = std::make_unique<group>();
      made->wake = w32::CreateAutoResetEvent();
      if (made->wake == 0) {
        w32::CloseHandle(copy);
        return core::Error::New("watch the end of a process: CreateEvent failed");
      }
      g = made.get();
      if (core::Error err = core::TrySpawnDetached([this, g] { run(*g); })) {
        w32::CloseHandle(made->wake);
        w32::CloseHandle(copy);
        return core::Errorf("watch the end of a process: %s", err);
      }
      groups_.push_back(std::move(made));
    }
    g->handles.push_back(copy);
    g->fns.push_back(std::move(fn));
    w32::SetEvent(g->wake);
    return {};
  }

 private:
  void run(group& g) {
    std::vector<w32::HANDLE> waitOn;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waitOn.assign(1, g.wake);
        waitOn.insert(waitOn.end(), g.handles.begin(), g.handles.end());
      }
      const uint32_t r = w32::WaitForAnyObject(waitOn.data(), static_cast<uint32_t>(waitOn.size()), w32::kInfinite);
      if (r == w32::kWaitFailed) core::ThrowPanic("end waiter: WaitForMultipleObjects failed");
      if (r == 0 || r >= waitOn.size()) continue;  // woken for a new handle
      std::function<void()> fn;
      {
        // Only this thread removes handles, and new ones go to the end: the index still holds it.
        std::lock_guard<std::mutex> lock(mu_);
        const size_t i = r - 1;
        fn = std::move(g.fns[i]);
        g.fns.erase(g.fns.begin() + static_cast<std::ptrdiff_t>(i));
        g.handles.erase(g.handles.begin() + static_cast<std::ptrdiff_t>(i));
      }
      w32::CloseHandle(waitOn[r]);
      fn();
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<group>> groups_;
};

// Never destroyed: its threads run until the process ends.
waiter& theWaiter() {
  static waiter* const w = new waiter;
  return *w;
}

}  // namespace

core::Error WatchEnd(uintptr_t handle, std::function<void()> fn) {
  return theWaiter().Watch(static_cast<w32::HANDLE>(handle), std::move(fn));
}

}  // namespace ks::provider::ps::platform
