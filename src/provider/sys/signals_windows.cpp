#include <windows.h>

#include <map>
#include <mutex>
#include <functional>

#include "provider/sys/signals.h"

namespace ks::provider::sys {

namespace {

std::mutex routesMux;
std::map<int, std::function<void(int)>>& routes() {
  static auto* r = new std::map<int, std::function<void(int)>>;
  return *r;
}

// Runs on a thread the system makes. Ctrl-C and Ctrl-Break are interrupt; while nobody listens,
// the next handler (the default: the end of the process) takes them.
BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::function<void(int)> handler;
  {
    std::lock_guard<std::mutex> lock(routesMux);
    auto it = routes().find(kSigInterrupt);
    if (it != routes().end()) handler = it->second;
  }
  if (!handler) return FALSE;
  handler(kSigInterrupt);
  return TRUE;
}

}  // namespace

void InterceptSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

core::Hook<void(std::function<void(int)>, std::vector<int>)> HandleSignals(
    [](std::function<void(int)> handler, std::vector<int> sigs) {
      std::lock_guard<std::mutex> lock(routesMux);
      for (int sig : sigs) routes().insert_or_assign(sig, handler);
    });

}  // namespace ks::provider::sys
