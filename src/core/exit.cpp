/*
 * Collects callbacks under a mutex and runs them unlocked when the process ends.
 */
#include "core/exit.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace ks::core {
namespace {

std::mutex& ExitMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& Flushers() {
  static std::vector<std::function<void()>> f;
  return f;
}

}  // namespace

void OnExit(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(ExitMutex());
  Flushers().push_back(std::move(fn));
}

void Exit(int status) {
  std::vector<std::function<void()>> flushers;
  {
    std::lock_guard<std::mutex> lock(ExitMutex());
    // Empties the shared list, so a concurrent second Exit does not run these again, and a flusher
    // that calls OnExit does not deadlock.
    flushers.swap(Flushers());
  }
  for (auto it = flushers.rbegin(); it != flushers.rend(); ++it) (*it)();
  std::fflush(nullptr);
  detail::EndProcess(status);
}

}  // namespace ks::core
