// The process's uptime in seconds: 1 from process start, then one more for every whole second
// since, read from the steady clock (no thread counts it, so an idle process is not woken for it).
#pragma once

#include <cstdint>

#include "core/hook.h"

namespace ks::uptime {

// The uptime counter's value now. Any thread may call it; tests hold it still with an Override.
extern core::Hook<uint32_t()> Seconds;

// Fixes the start instant (once; later calls do nothing). The program calls it first thing in
// main, where the package initialisers would run; without it the first reading fixes it.
void Start();

}  // namespace ks::uptime
