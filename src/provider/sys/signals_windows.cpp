#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "core/panic.h"
#include "provider/sys/signals.h"

namespace ks::provider::sys {

namespace {

std::mutex routesMux;
std::map<int, std::function<void(int)>>& routes() {
  static auto* r = new std::map<int, std::function<void(int)>>;
  return *r;
}

HANDLE consoleEvent = nullptr;
// Whether a handler takes interrupt: read by the console's event thread, which touches nothing
// but this flag and the event.
std::atomic<bool> interruptTaken{false};

// Runs on a thread the system makes for the event, which is not one of this program's: it only
// wakes the signal thread, so that the handler runs on a thread of the program's own (the
// process may end there). Ctrl-C and Ctrl-Break are interrupt; while nobody listens, the next
// handler (the default: the end of the process) takes them.
BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (!interruptTaken.load()) return FALSE;
  SetEvent(consoleEvent);
  return TRUE;
}

}  // namespace

// The signal thread calls the handler once per wake: events that arrive while it runs are merged
// into one further call.
core::Error InterceptSignals() {
  consoleEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (consoleEvent == nullptr) core::ThrowPanic("signals: CreateEvent failed");
  core::Error err = core::TrySpawnDetached([] {
    for (;;) {
      if (WaitForSingleObject(consoleEvent, INFINITE) != WAIT_OBJECT_0) continue;
      std::function<void(int)> handler;
      {
        std::lock_guard<std::mutex> lock(routesMux);
        auto it = routes().find(kSigInterrupt);
        if (it != routes().end()) handler = it->second;
      }
      if (handler) handler(kSigInterrupt);
    }
  });
  if (err) return err;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return {};
}

core::Hook<void(std::function<void(int)>, std::vector<int>)> HandleSignals(
    [](std::function<void(int)> handler, std::vector<int> sigs) {
      std::lock_guard<std::mutex> lock(routesMux);
      for (int sig : sigs) {
        routes().insert_or_assign(sig, handler);
        if (sig == kSigInterrupt) interruptTaken.store(true);
      }
    });

}  // namespace ks::provider::sys
