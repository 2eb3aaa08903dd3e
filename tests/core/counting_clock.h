// A fake clock that counts the timers set on it: tests of code that must not wake the process
// needlessly count what it schedules.
#pragma once

#include <atomic>
#include <functional>

#include "core/clock.h"

namespace ks::core {

class CountingClock final : public FakeClock {
 public:
  using FakeClock::FakeClock;
  uint64_t Schedule(Duration d, std::function<void()> fn) override {
    ++scheduled;
    return FakeClock::Schedule(d, std::move(fn));
  }
  std::atomic<int> scheduled{0};
};

}  // namespace ks::core
