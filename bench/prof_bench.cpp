// The cost of profiling the process: a CPU-bound loop with the CPU profiler off and on at
// 100 Hz (the goal: under 2% slower), and operator new/delete at the heap sampling rates.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace
