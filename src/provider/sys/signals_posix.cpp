#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <functional>

#include "core/panic.h"
#include "provider/sys/signals.h"

namespace ks::provider::sys {

namespace {

std::mutex routesMux;
std::map<int, std::function<void(int)>>& routes() {
  static auto* r = new std::map<int, std::function<void(int)>>;
  return *r;
}

// Whether the process was started with the signal ignored.
bool ignoredAtStart(int sig) {
  struct sigaction now {};
  return sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

sigset_t intercepted() {
  sigset_t set;
  sigemptyset(&set);
  // A hang-up ignored by whoever started the program (nohup) stays ignored: a closed terminal
  // then leaves it running, as that start asked.
  if (!ignoredAtStart(SIGHUP)) sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  return set;
}

// A signal nobody listens for yet ends the process as it would have by default.
[[noreturn]] void actByDefault(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

core::Error InterceptSignals() {
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = intercepted();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  core::Error err = core::TrySpawnDetached([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::function<void(int)> handler;
      {
        std::lock_guard<std::mutex> lock(routesMux);
        auto it = routes().find(sig);
        if (it != routes().end()) handler = it->second;
      }
      if (handler) {
        handler(sig);
      } else if (sig != SIGCHLD) {  // whose default is to be ignored
        actByDefault(sig);
      }
    }
  });
  if (err) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // no one waits for them
  return err;
}

core::Hook<void(std::function<void(int)>, std::vector<int>)> HandleSignals(
    [](std::function<void(int)> handler, std::vector<int> sigs) {
      std::lock_guard<std::mutex> lock(routesMux);
      for (int sig : sigs) routes().insert_or_assign(sig, handler);
    });

}  // namespace ks::provider::sys
