// The CPU profiler: SIGPROF every 10 ms of process CPU time (setitimer). The handler walks the
// interrupted thread's stack with the unwinder (loaded before the first signal, after which it
// neither allocates nor locks) into a free slot of a preallocated ring; a collector thread moves
// filled slots into the profile's counts. A signal that finds no free slot is dropped.
#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/fmt.h"
#include "core/panic.h"
#include "prof/pprof.h"
#include "prof/prof.h"

namespace ks::prof {

namespace {

constexpr int kHz = 100;
constexpr int kSlots = 1024;
constexpr int kDepth = 64;

struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being written, 2 filled
  int depth = 0;
  void* pcs[kDepth] = {};  // initialised, so the table is zero-filled memory until used
};

// Constant-initialised: zero-filled memory that takes room only where samples write.
constinit Slot slots[kSlots];
std::atomic<bool> sampling{false};
std::atomic<uint32_t> nextSlot{0};
std::atomic<uint64_t> dropped{0};

uintptr_t InterruptedPC(void* context) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

void OnSigprof(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  if (sampling.load(std::memory_order_acquire)) {
    const uint32_t start = nextSlot.fetch_add(1, std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (uint32_t i = 0; i < 8 && slot == nullptr; i++) {
      Slot& s = slots[(start + i) % kSlots];
      int expected = 0;
      if (s.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) slot = &s;
    }
    if (slot == nullptr) {
      dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      void* raw[kDepth + 8];
      const int n = backtrace(raw, kDepth + 8);
      // Drop the handler's own frames: the walk passes the signal frame and reaches the
      // interrupted instruction, which the context also names.
      const auto pc = reinterpret_cast<void*>(InterruptedPC(context));
      int from = -1;
      for (int i = 0; i < n && from < 0; i++) {
        if (raw[i] == pc) from = i;
      }
      int depth = 0;
      if (from < 0) {
        slot->pcs[depth++] = pc;
        from = n < 2 ? n : 2;
      }
      for (int i = from; i < n && depth < kDepth; i++) slot->pcs[depth++] = raw[i];
      slot->depth = depth;
      slot->state.store(2, std::memory_order_release);
    }
  }
  errno = savedErrno;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[4];
    backtrace(warm, 4);  // loads the unwinder now, not inside the handler
    struct sigaction sa {};
    sa.sa_sigaction = OnSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Installed for good: a SIGPROF still pending after a stop must not meet the default action.
    sigaction(SIGPROF, &sa, nullptr);
  });
}

void SetTimer(int hz) {
  itimerval t{};
  if (hz > 0) {
    t.it_interval.tv_usec = 1000000 / hz;
    t.it_value = t.it_interval;
  }
  setitimer(ITIMER_PROF, &t, nullptr);
}

struct Run {
  std::string* out = nullptr;
  std::chrono::system_clock::time_point started;
  std::map<std::vector<uintptr_t>, int64_t> counts;
  std::thread collector;
  std::atomic<bool> stop{false};
};

std::mutex runMu;
Run* running = nullptr;

// Moves filled slots into the counts; with `all`, waits out slots still being written.
void Collect(Run& run, bool all) {
  for (Slot& s : slots) {
    int state = s.state.load(std::memory_order_acquire);
    while (all && state == 1) {
      std::this_thread::yield();
      state = s.state.load(std::memory_order_acquire);
    }
    if (state != 2) continue;
    std::vector<uintptr_t> stack(s.depth);
    for (int i = 0; i < s.depth; i++) {
      // Callers' entries are return addresses: step back into the call.
      stack[i] = reinterpret_cast<uintptr_t>(s.pcs[i]) - (i > 0 ? 1 : 0);
    }
    s.state.store(0, std::memory_order_release);
    run.counts[std::move(stack)]++;
  }
}

}  // namespace

core::Error StartCPUProfile(std::string* out) {
  std::lock_guard lock(runMu);
  if (running != nullptr) return core::Error::New("cpu profiling already in use");
  InstallHandler();
  auto* run = new Run;
  run->out = out;
  run->started = std::chrono::system_clock::now();
  auto [collector, err] = core::TrySpawn([run] {
    while (!run->stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Collect(*run, false);
    }
  });
  if (err) {
    delete run;
    return err;
  }
  run->collector = std::move(collector);
  running = run;
  dropped.store(0);
  sampling.store(true, std::memory_order_release);
  SetTimer(kHz);
  return {};
}

void StopCPUProfile() {
  std::lock_guard lock(runMu);
  if (running == nullptr) return;
  Run* run = running;
  running = nullptr;
  SetTimer(0);
  sampling.store(false, std::memory_order_release);
  run->stop.store(true);
  run->collector.join();
  Collect(*run, true);

  const int64_t period = 1000000000 / kHz;
  std::vector<Sample> samples;
  samples.reserve(run->counts.size());
  for (const auto& [stack, n] : run->counts) samples.push_back({stack, {n, n * period}});
  *run->out = EncodeCPUProfile(run->started, kHz, samples);
  delete run;
}

}  // namespace ks::prof
