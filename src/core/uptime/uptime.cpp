#include "core/uptime/uptime.h"

#include <mutex>

#include "core/clock.h"
#include "core/panic.h"

namespace ks::uptime {

std::atomic<uint32_t> UptimeSeconds{1};

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::Spawn([] {
      core::Ticker ticker(std::chrono::seconds(1));
      ticker.C().Recv();  // the first tick is ignored
      for (;;) {
        ticker.C().Recv();
        UptimeSeconds.fetch_add(1, std::memory_order_relaxed);
      }
    }).detach();
  });
}

}  // namespace ks::uptime
