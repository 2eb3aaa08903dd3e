// The heap profiler: operator new and delete of the whole program, sampled by bytes allocated.
// Each thread counts down a number of bytes drawn from an exponential distribution whose mean
// is the sampling rate; the allocation that reaches zero is sampled: its call stack is recorded
// in a bucket with the estimated number of objects and bytes it stands for, and its address in
// the table of live samples until it is freed. Only sampled allocations and frees of sampled
// addresses take the profiler's spin lock; a thread already inside the profiler (the unwinder
// may allocate once) is not sampled again.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "prof/backtrace.h"
#include "prof/pprof.h"
#include "prof/prof.h"

namespace ks::prof {

namespace {

constexpr int kHeapDepth = 32;
constexpr size_t kBuckets = 8192;
constexpr size_t kLive = size_t{1} << 16;
constexpr uintptr_t kFreedSlot = 1;

struct Bucket {
  uint64_t hash = 0;
  int depth = 0;  // 0: empty
  void* pcs[kHeapDepth] = {};  // initialised, so the table is zero-filled memory until used
  double allocObjects = 0, allocBytes = 0, freeObjects = 0, freeBytes = 0;
};

struct Live {
  std::atomic<uintptr_t> ptr{0};
  Bucket* bucket = nullptr;
  double objects = 0, bytes = 0;
};

// Constant-initialised: zero-filled memory that takes room only where samples write.
constinit Bucket buckets[kBuckets];
constinit Live live[kLive];
// A bit per slot of live, set once the slot has held a sample and never cleared (a freed slot
// stays in the probe sequences that pass it): a free whose first slot's bit is clear was not
// sampled, and is told so from this small table without touching the large one.
constinit std::atomic<uint64_t> used[kLive / 64] = {};
std::atomic<size_t> liveCount{0};
std::atomic_flag lock = ATOMIC_FLAG_INIT;
std::atomic<int64_t> rate{524288};

thread_local int64_t untilSample = 0;
thread_local int64_t drawnAt = -1;  // the rate the countdown was drawn for
thread_local uint64_t rng = 0;
thread_local bool inside = false;

struct SpinLock {
  SpinLock() {
    while (lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SpinLock() { lock.clear(std::memory_order_release); }
};

size_t SlotOf(uintptr_t p) { return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ull >> 48) % kLive; }

int64_t Draw(int64_t mean) {
  if (rng == 0) {
    rng = (reinterpret_cast<uintptr_t>(&rng) ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())) | 1;
  }
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  const double u = (static_cast<double>(rng >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(mean)) + 1;
}

// caller: the return address in the function that called operator new.
void Record(void* p, size_t size, int64_t r, void* caller) {
  void* raw[kHeapDepth + 2];
  const int n = Backtrace(raw, kHeapDepth + 2);
  // Without the profiler's own frames: the stack starts at the caller of operator new (however
  // the compiler inlined the frames between), or else after this function and operator new.
  int skip = n > 2 ? 2 : 0;
  for (int i = 0; i < n; i++) {
    if (raw[i] == caller) {
      skip = i;
      break;
    }
  }
  if (n - skip <= 0) return;
  uint64_t h = 1469598103934665603ull;
  for (int i = skip; i < n; i++) h = (h ^ reinterpret_cast<uintptr_t>(raw[i])) * 1099511628211ull;
  // An allocation of `size` bytes is sampled with probability 1 - exp(-size/rate): it stands for
  // the inverse of that many objects.
  const double objects = 1.0 / (1.0 - std::exp(-static_cast<double>(size) / static_cast<double>(r)));
  const double bytes = objects * static_cast<double>(size);
  SpinLock guard;
  Bucket* b = nullptr;
  for (size_t i = 0; i < kBuckets && b == nullptr; i++) {
    Bucket& c = buckets[(h + i) % kBuckets];
    if (c.depth == 0) {
      c.hash = h;
      c.depth = n - skip;
      std::memcpy(c.pcs, raw + skip, sizeof(void*) * static_cast<size_t>(n - skip));
      b = &c;
    } else if (c.hash == h && c.depth == n - skip && std::memcmp(c.pcs, raw + skip, sizeof(void*) * c.depth) == 0) {
      b = &c;
    }
  }
  if (b == nullptr) return;  // every bucket taken: the sample is lost
  b->allocObjects += objects;
  b->allocBytes += bytes;
  const size_t at = SlotOf(reinterpret_cast<uintptr_t>(p));
  for (size_t i = 0; i < 64; i++) {
    Live& l = live[(at + i) % kLive];
    const uintptr_t cur = l.ptr.load(std::memory_order_relaxed);
    if (cur != 0 && cur != kFreedSlot) continue;
    l.bucket = b;
    l.objects = objects;
    l.bytes = bytes;
    const size_t slot = (at + i) % kLive;
    used[slot / 64].fetch_or(uint64_t{1} << (slot % 64), std::memory_order_relaxed);
    l.ptr.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
    liveCount.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // No room to follow it: count it as freed at once rather than in use for ever.
  b->freeObjects += objects;
  b->freeBytes += bytes;
}

void Allocated(void* p, size_t size, void* caller) {
  const int64_t r = rate.load(std::memory_order_relaxed);
  if (r <= 0 || p == nullptr) return;
  if (drawnAt != r) {
    drawnAt = r;
    untilSample = Draw(r);
  }
  untilSample -= static_cast<int64_t>(size);
  if (untilSample > 0 || inside) return;
  inside = true;
  untilSample = Draw(r);
  Record(p, size, r, caller);
  inside = false;
}

void Freed(void* p) {
  if (p == nullptr || liveCount.load(std::memory_order_relaxed) == 0) return;
  const auto key = reinterpret_cast<uintptr_t>(p);
  const size_t at = SlotOf(key);
  // The address was handed to this thread after its sample was recorded, so its bits are seen.
  if ((used[at / 64].load(std::memory_order_relaxed) & (uint64_t{1} << (at % 64))) == 0) return;
  for (size_t i = 0; i < 64; i++) {
    Live& l = live[(at + i) % kLive];
    const uintptr_t cur = l.ptr.load(std::memory_order_acquire);
    if (cur == 0) return;
    if (cur != key) continue;
    SpinLock guard;
    if (l.ptr.load(std::memory_order_relaxed) != key) return;
    l.bucket->freeObjects += l.objects;
    l.bucket->freeBytes += l.bytes;
    l.ptr.store(kFreedSlot, std::memory_order_relaxed);
    liveCount.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
}

void* Allocate(size_t size, bool nothrow, void* caller) {
  for (;;) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
      Allocated(p, size, caller);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    h();
  }
}

void Release(void* p) {
  Freed(p);
  std::free(p);
}

struct Warm {
  Warm() {
    void* pcs[4];
    Backtrace(pcs, 4);  // loads the unwinder before the first sample
  }
} warm;

}  // namespace

int64_t HeapSampleRate() { return rate.load(); }
void SetHeapSampleRate(int64_t bytes) { rate.store(bytes); }

void WriteHeapProfile(std::string* out) {
  std::vector<Sample> samples;
  {
    // Copy under the lock without allocating inside it: the allocations of this thread would
    // take the lock again when sampled.
    static std::mutex copyMu;
    static Bucket copy[kBuckets];
    std::lock_guard copyLock(copyMu);
    {
      SpinLock guard;
      std::memcpy(static_cast<void*>(copy), static_cast<const void*>(buckets), sizeof(buckets));
    }
    for (const Bucket& b : copy) {
      if (b.depth == 0) continue;
      Sample s;
      for (int i = 0; i < b.depth; i++) s.stack.push_back(reinterpret_cast<uintptr_t>(b.pcs[i]) - 1);
      auto round = [](double v) { return static_cast<int64_t>(std::llround(v)); };
      s.values = {round(b.allocObjects), round(b.allocBytes), round(b.allocObjects - b.freeObjects),
                  round(b.allocBytes - b.freeBytes)};
      samples.push_back(std::move(s));
    }
  }
  ProfileSpec spec;
  spec.sampleTypes = {{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  spec.periodType = {"space", "bytes"};
  spec.period = rate.load();
  spec.timeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  *out = EncodeProfile(spec, samples);
}

}  // namespace ks::prof

// The program's allocation functions (the aligned forms keep the library's own, unsampled).
void* operator new(size_t size) { return ks::prof::Allocate(size, false, __builtin_return_address(0)); }
void* operator new[](size_t size) { return ks::prof::Allocate(size, false, __builtin_return_address(0)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return ks::prof::Allocate(size, true, __builtin_return_address(0));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return ks::prof::Allocate(size, true, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { ks::prof::Release(p); }
void operator delete[](void* p) noexcept { ks::prof::Release(p); }
void operator delete(void* p, size_t) noexcept { ks::prof::Release(p); }
void operator delete[](void* p, size_t) noexcept { ks::prof::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ks::prof::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ks::prof::Release(p); }
