// The cost of profiling the process: a CPU-bound loop with the CPU profiler off and on at
// 100 Hz (the goal: under 2% slower), operator new/delete at the heap sampling rates, and the
// heap profiler's resident memory after a million samples (the goal: what it sampled and no
// more: 170 KiB of tables for a thousand live samples of 256 stacks, and with a profile written
// 480-690 KiB, the rest being the writer's freed blocks that the allocator keeps for the next;
// tables made at their largest become resident wherever samples fall, 5.7 MiB here, and symbol
// names copied to the heap left 2.4 MiB there after a write).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "prof/prof.h"

namespace {

__attribute__((noinline)) double Work() {
  double x = 1;
  for (int i = 0; i < 1000000; i++) {
    x = x * 1.0000001 + 0.5;
    benchmark::DoNotOptimize(x);
  }
  return x;
}

void BM_BusyLoop(benchmark::State& state) {
  std::string out;
  if (state.range(0) != 0) ks::prof::StartCPUProfile(&out);
  for (auto _ : state) benchmark::DoNotOptimize(Work());
  if (state.range(0) != 0) ks::prof::StopCPUProfile();
}
BENCHMARK(BM_BusyLoop)->ArgName("cpu_profile")->Arg(0)->Arg(1)->MinTime(2.0)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_NewDelete(benchmark::State& state) {
  const int64_t saved = ks::prof::HeapSampleRate();
  ks::prof::SetHeapSampleRate(state.range(0));
  for (auto _ : state) {
    char* p = new char[256];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  ks::prof::SetHeapSampleRate(saved);
}
BENCHMARK(BM_NewDelete)->ArgName("rate")->Arg(0)->Arg(524288)->Arg(4096);

// The process's resident anonymous memory (RssAnon), in bytes.
int64_t RssAnon() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  int64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) kib = std::atoll(line + 8);
  }
  std::fclose(f);
  return kib * 1024;
}

// 256 allocating functions: 256 stacks.
template <size_t I>
__attribute__((noinline)) void* AllocateAt(size_t n) {
  void* p = ::operator new(n);
  benchmark::DoNotOptimize(p);
  return p;
}
template <size_t... I>
constexpr auto Allocators(std::index_sequence<I...>) {
  return std::array<void* (*)(size_t), sizeof...(I)>{&AllocateAt<I>...};
}
constexpr auto kAllocators = Allocators(std::make_index_sequence<256>());

// range(0) allocations, every one sampled (rate 1), 1024 of them live at a time and replaced at
// random, so that their addresses and stacks fall all over the profiler's tables; then a profile
// is written. The counter: how much the process's RssAnon grew (the allocator reuses the freed
// blocks, so the growth is the profiler's).
void BM_HeapProfilerResident(benchmark::State& state) {
  const int64_t saved = ks::prof::HeapSampleRate();
  std::vector<void*> held(1024, nullptr);
  std::string out;
  out.reserve(1 << 20);
  const int64_t before = RssAnon();
  uint64_t rng = 88172645463325252ull;
  for (auto _ : state) {
    ks::prof::SetHeapSampleRate(1);
    for (int64_t i = 0; i < state.range(0); i++) {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      void*& slot = held[rng % held.size()];
      ::operator delete(slot);
      slot = kAllocators[(rng >> 20) % kAllocators.size()](32 + (rng >> 40) % 8 * 16);
    }
    for (void*& p : held) {
      ::operator delete(p);
      p = nullptr;
    }
    ks::prof::SetHeapSampleRate(saved);
    ks::prof::WriteHeapProfile(&out);
  }
  state.counters["rss_anon_growth_kib"] = static_cast<double>(RssAnon() - before) / 1024;
  state.counters["profile_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_HeapProfilerResident)->ArgName("samples")->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
