// The heap profiler: operator new and delete of the whole program, sampled by bytes allocated.
// Each thread counts down a number of bytes drawn from an exponential distribution whose mean
// is the sampling rate; the allocation that reaches zero is sampled: its call stack is recorded
// in a bucket with the estimated number of objects and bytes it stands for, and its address in
// the table of live samples until it is freed. A thread already inside the profiler (the
// unwinder may allocate once) is not sampled again.
//
// The tables hold what was sampled and no more, in memory taken from the system as they grow
// (pages.h): the buckets one after another in chunks, found through an index by their stack's
// hash; the live samples in a table of about twice their number, which shrinks again as they are
// freed (a table whose slots a hash spreads over is resident wherever a sample ever fell, so it
// is never larger than its samples need). The tables are used under the profiler's spin lock
// only, and nothing allocates under it (a sampled allocation would take it again). A free learns
// without the lock whether its address can be a live sample, from a small fixed filter that
// counts the live samples by a hash of their address: only sampled allocations, and frees of an
// address whose count is not zero, take the lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "prof/backtrace.h"
#include "prof/pages.h"
#include "prof/pprof.h"
#include "prof/prof.h"

namespace ks::prof {

namespace {

constexpr size_t kHeapDepth = 32;
constexpr size_t kMaxBuckets = 8192;  // a sample of another stack past these is lost
constexpr size_t kMinIndex = 512;
constexpr size_t kChunk = size_t{64} << 10;
constexpr size_t kMaxChunks = 48;  // room for kMaxBuckets of the deepest stacks
constexpr size_t kMinLive = 128;
constexpr size_t kMaxLive = size_t{1} << 16;
constexpr size_t kProbe = 64;  // a live sample is kept within this many slots of its own
constexpr int kFilterBits = 13;

// A bucket: its stack's depth return addresses follow it in its chunk.
struct Bucket {
  uint64_t hash;
  uint64_t depth;
  double allocObjects, allocBytes, freeObjects, freeBytes;
  void** Pcs() { return reinterpret_cast<void**>(this + 1); }
};

constexpr size_t BucketBytes(size_t depth) { return sizeof(Bucket) + sizeof(void*) * depth; }

struct Chunk {
  char* base;
  size_t used;
};

struct Live {
  uintptr_t ptr;  // 0: an empty slot
  Bucket* bucket;
  double objects, bytes;
};

// Under the lock: the buckets in the order they were made, and their index (a power of two of
// slots, at most half of them taken).
constinit Chunk chunks[kMaxChunks] = {};
constinit size_t chunkCount = 0, storedBytes = 0, bucketCount = 0;
constinit Bucket** bucketIndex = nullptr;
constinit size_t indexSlots = 0;
// Under the lock: the live samples, by linear probing without tombstones (a power of two of slots).
constinit Live* live = nullptr;
constinit size_t liveSlots = 0;
// Written under the lock, read by the frees without it: the number of live samples, and the
// filter's counts of them by address hash (one that reaches 255 stays there).
constinit std::atomic<size_t> liveCount{0};
constinit std::atomic<uint8_t> liveFilter[size_t{1} << kFilterBits] = {};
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

uint64_t AddressHash(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull; }
// The filter and the live table take different bits of the hash, so the addresses of one count
// spread over the table.
size_t FilterSlot(uintptr_t p) { return static_cast<size_t>(AddressHash(p) >> (64 - kFilterBits)); }
size_t LiveHome(uintptr_t p, size_t slots) { return static_cast<size_t>(AddressHash(p) >> 32) & (slots - 1); }
size_t IndexHome(uint64_t h, size_t slots) { return static_cast<size_t>(h * 0x9E3779B97F4A7C15ull >> 32) & (slots - 1); }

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

// The functions below run under the lock.

Bucket* NewBucket(uint64_t h, void* const* pcs, size_t depth) {
  const size_t need = BucketBytes(depth);
  if (bucketCount == kMaxBuckets) return nullptr;
  if (chunkCount == 0 || chunks[chunkCount - 1].used + need > kChunk) {
    if (chunkCount == kMaxChunks) return nullptr;
    char* base = static_cast<char*>(MapPages(kChunk));
    if (base == nullptr) return nullptr;
    chunks[chunkCount++] = {base, 0};
  }
  Chunk& c = chunks[chunkCount - 1];
  auto* b = new (c.base + c.used) Bucket{h, depth, 0, 0, 0, 0};
  std::memcpy(b->Pcs(), pcs, sizeof(void*) * depth);
  c.used += need;
  storedBytes += need;
  bucketCount++;
  return b;
}

void GrowIndex() {
  const size_t slots = indexSlots == 0 ? kMinIndex : indexSlots * 2;
  if (slots > 2 * kMaxBuckets) return;
  auto* t = static_cast<Bucket**>(MapPages(slots * sizeof(Bucket*)));
  if (t == nullptr) return;
  for (size_t i = 0; i < indexSlots; i++) {
    if (bucketIndex[i] == nullptr) continue;
    size_t at = IndexHome(bucketIndex[i]->hash, slots);
    while (t[at] != nullptr) at = (at + 1) & (slots - 1);
    t[at] = bucketIndex[i];
  }
  if (bucketIndex != nullptr) UnmapPages(bucketIndex, indexSlots * sizeof(Bucket*));
  bucketIndex = t;
  indexSlots = slots;
}

// The bucket of a stack, made when it is new; nullptr when there is no room for it.
Bucket* BucketOf(uint64_t h, void* const* pcs, size_t depth) {
  if ((bucketCount + 1) * 2 > indexSlots) GrowIndex();
  if (indexSlots == 0) return nullptr;
  for (size_t i = IndexHome(h, indexSlots);; i = (i + 1) & (indexSlots - 1)) {
    Bucket* b = bucketIndex[i];
    if (b == nullptr) {
      if (bucketCount + 1 >= indexSlots) return nullptr;  // a slot stays empty, which ends every probe
      b = NewBucket(h, pcs, depth);
      bucketIndex[i] = b;
      return b;
    }
    if (b->hash == h && b->depth == depth && std::memcmp(b->Pcs(), pcs, sizeof(void*) * depth) == 0) return b;
  }
}

void CountInFilter(uintptr_t p, int by) {
  std::atomic<uint8_t>& c = liveFilter[FilterSlot(p)];
  const uint8_t n = c.load(std::memory_order_relaxed);
  if (n != 255) c.store(static_cast<uint8_t>(n + by), std::memory_order_relaxed);
}

// A live sample no longer followed: counted as freed (its block may still be in use).
void Unfollow(const Live& l) {
  l.bucket->freeObjects += l.objects;
  l.bucket->freeBytes += l.bytes;
  CountInFilter(l.ptr, -1);
  liveCount.store(liveCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

// Puts l in the first empty slot within kProbe of its own; false when there is none.
bool Place(Live* t, size_t slots, const Live& l) {
  const size_t home = LiveHome(l.ptr, slots);
  for (size_t i = 0; i < kProbe && i < slots; i++) {
    Live& s = t[(home + i) & (slots - 1)];
    if (s.ptr == 0) {
      s = l;
      return true;
    }
  }
  return false;
}

// Moves the live samples to a table of the given slots (none moves when the system refuses the
// memory); a sample that finds no room there is no longer followed.
void ResizeLive(size_t slots) {
  auto* t = static_cast<Live*>(MapPages(slots * sizeof(Live)));
  if (t == nullptr) return;
  for (size_t i = 0; i < liveSlots; i++) {
    if (live[i].ptr != 0 && !Place(t, slots, live[i])) Unfollow(live[i]);
  }
  if (live != nullptr) UnmapPages(live, liveSlots * sizeof(Live));
  live = t;
  liveSlots = slots;
}

void Follow(uintptr_t p, Bucket* b, double objects, double bytes) {
  if ((liveCount.load(std::memory_order_relaxed) + 1) * 2 > liveSlots && liveSlots < kMaxLive) {
    ResizeLive(liveSlots == 0 ? kMinLive : liveSlots * 2);
  }
  const size_t n = liveCount.load(std::memory_order_relaxed);
  // A slot stays empty, which ends every probe.
  if (n + 1 >= liveSlots || !Place(live, liveSlots, Live{p, b, objects, bytes})) {
    // No room to follow it: counted as freed at once rather than in use for ever.
    b->freeObjects += objects;
    b->freeBytes += bytes;
    return;
  }
  CountInFilter(p, 1);
  liveCount.store(n + 1, std::memory_order_relaxed);
}

Live* FindLive(uintptr_t p) {
  if (liveSlots == 0) return nullptr;
  const size_t home = LiveHome(p, liveSlots);
  for (size_t i = 0; i < kProbe && i < liveSlots; i++) {
    Live& s = live[(home + i) & (liveSlots - 1)];
    if (s.ptr == p) return &s;
    if (s.ptr == 0) return nullptr;
  }
  return nullptr;
}

// Empties the slot of a freed sample: each later sample of its run that may fill the hole moves
// back (so no probe meets a hole before its sample), and a table left mostly empty shrinks.
void Forget(Live* l) {
  Unfollow(*l);
  const size_t mask = liveSlots - 1;
  size_t hole = static_cast<size_t>(l - live);
  for (size_t j = (hole + 1) & mask; live[j].ptr != 0; j = (j + 1) & mask) {
    // It stays when its own slot lies after the hole, up to itself.
    if (((j - LiveHome(live[j].ptr, liveSlots)) & mask) < ((j - hole) & mask)) continue;
    live[hole] = live[j];
    hole = j;
  }
  live[hole] = Live{};
  if (liveSlots > kMinLive && liveCount.load(std::memory_order_relaxed) * 8 < liveSlots) ResizeLive(liveSlots / 2);
}

// caller: the return address in the function that called operator new.
void Record(void* p, size_t size, int64_t r, void* caller) {
  void* raw[kHeapDepth + 2];
  const int n = Backtrace(raw, static_cast<int>(kHeapDepth) + 2);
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
  // The caller found early (operator new's frames inlined or called last) leaves more than a
  // stack's room: the outermost frames go.
  const auto depth = std::min(static_cast<size_t>(n - skip), kHeapDepth);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < depth; i++) h = (h ^ reinterpret_cast<uintptr_t>(raw[skip + i])) * 1099511628211ull;
  // An allocation of `size` bytes is sampled with probability 1 - exp(-size/rate): it stands for
  // the inverse of that many objects.
  const double objects = 1.0 / (1.0 - std::exp(-static_cast<double>(size) / static_cast<double>(r)));
  const double bytes = objects * static_cast<double>(size);
  SpinLock guard;
  Bucket* b = BucketOf(h, raw + skip, depth);
  if (b == nullptr) return;  // no room for another stack: the sample is lost
  b->allocObjects += objects;
  b->allocBytes += bytes;
  Follow(reinterpret_cast<uintptr_t>(p), b, objects, bytes);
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
  // The address was handed to this thread after its sample was counted, so the count is seen.
  if (liveFilter[FilterSlot(key)].load(std::memory_order_relaxed) == 0) return;
  SpinLock guard;
  if (Live* l = FindLive(key)) Forget(l);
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
  // The buckets are copied under the lock into pages mapped outside it: this thread's
  // allocations would take the lock again when sampled.
  char* copy = nullptr;
  size_t mapped = 0, copied = 0;
  for (;;) {
    size_t need = 0;
    {
      SpinLock guard;
      need = storedBytes;
      if (need <= mapped) {
        for (size_t i = 0; i < chunkCount; i++) {
          std::memcpy(copy + copied, chunks[i].base, chunks[i].used);
          copied += chunks[i].used;
        }
        break;
      }
    }
    if (copy != nullptr) UnmapPages(copy, mapped);
    mapped = need + kChunk;  // with room for the buckets made meanwhile
    copy = static_cast<char*>(MapPages(mapped));
    if (copy == nullptr) {
      mapped = 0;
      break;
    }
  }
  std::vector<Sample> samples;
  for (size_t at = 0; at < copied;) {
    Bucket b;
    std::memcpy(&b, copy + at, sizeof b);
    void* pcs[kHeapDepth];
    std::memcpy(pcs, copy + at + sizeof b, sizeof(void*) * b.depth);
    at += BucketBytes(b.depth);
    Sample s;
    for (size_t i = 0; i < b.depth; i++) s.stack.push_back(reinterpret_cast<uintptr_t>(pcs[i]) - 1);
    auto round = [](double v) { return static_cast<int64_t>(std::llround(v)); };
    s.values = {round(b.allocObjects), round(b.allocBytes), round(b.allocObjects - b.freeObjects),
                round(b.allocBytes - b.freeBytes)};
    samples.push_back(std::move(s));
  }
  if (copy != nullptr) UnmapPages(copy, mapped);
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
