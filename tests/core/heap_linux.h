// The heap as the allocator holds it, for the tests that bound what a reading or a queue keeps:
// natively glibc's own count; under the sanitizers, whose allocators count blocks otherwise, every
// block counted through their allocation hooks at the size glibc gives it, and the highest point
// reached since ResetPeak (natively there is no peak: Hooked() says whether Peak() means anything).
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));

namespace ks::heap {

// (A block counted as glibc gives it: with its 8-byte header, rounded up to 16 bytes, at least 32.)
class Heap {
 public:
  static bool Hooked() {
    static const bool hooked =
        __sanitizer_install_malloc_and_free_hooks && __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    return hooked;
  }
  static int64_t Held() {
    if (Hooked()) return live_;
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  }
  static void ResetPeak() { peak_ = live_.load(); }
  static int64_t Peak() { return peak_; }

 private:
  static int64_t Chunk(size_t n) { return static_cast<int64_t>(std::max<size_t>(32, (n + 8 + 15) & ~size_t{15})); }
  static void OnMalloc(const volatile void*, size_t n) {
    const int64_t now = live_ += Chunk(n);
    for (int64_t p = peak_; now > p && !peak_.compare_exchange_weak(p, now);) {
    }
  }
  static void OnFree(const volatile void* p) { live_ -= Chunk(__sanitizer_get_allocated_size(p)); }
  static inline std::atomic<int64_t> live_{0}, peak_{0};
};

}  // namespace ks::heap
