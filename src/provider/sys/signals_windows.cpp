#include <windows.h>

#include <map>
#include <mutex>
#include <optional>

#include "provider/sys/signals.h"

namespace ks::provider::sys {

namespace {

std::mutex routesMux;
std::map<int, core::Chan<int>>& routes() {
  static auto* r = new std::map<int, core::Chan<int>>;
  return *r;
}

// Runs on a thread the system makes. Ctrl-C and Ctrl-Break are interrupt; while nobody listens,
// the next handler (the default: the end of the process) takes them.
BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::optional<core::Chan<int>> ch;
  {
    std::lock_guard<std::mutex> lock(routesMux);
    auto it = routes().find(kSigInterrupt);
    if (it != routes().end()) ch = it->second;
  }
  if (!ch) return FALSE;
  ch->TrySend(kSigInterrupt);
  return TRUE;
}

}  // namespace

void InterceptSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

core::Hook<void(core::Chan<int>, std::vector<int>)> NotifySignals([](core::Chan<int> ch, std::vector<int> sigs) {
  std::lock_guard<std::mutex> lock(routesMux);
  for (int sig : sigs) routes().insert_or_assign(sig, ch);
});

}  // namespace ks::provider::sys
