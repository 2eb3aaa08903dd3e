/*
 * Computes uptime on demand from a steady-clock start instant that the first call to started()
 * fixes.
 */
#include "core/uptime/uptime.h"

#include <chrono>

namespace ks::uptime {

namespace {

std::chrono::steady_clock::time_point started() {
  static const std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  return at;
}

uint32_t seconds() {
  const auto elapsed = std::chrono::steady_clock::now() - started();
  // Fractions are cut before the 1 is added: 2.9 s elapsed gives 3.
  return 1 + static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace

core::Hook<uint32_t()> Seconds(seconds);

void Start() { (void)started(); }

}  // namespace ks::uptime
