// The process's uptime in seconds: 1 from process start, advanced by one each second by a thread
// of its own once Start has been called. Read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace ks::uptime {

extern std::atomic<uint32_t> UptimeSeconds;

// Starts the counter thread (once; later calls do nothing). The program calls it first thing in
// main, where the package initialisers would run.
void Start();

}  // namespace ks::uptime
