// The load that check-ins put on the service: 100,000 hosts, each with the salt the check-in
// service gives its randomised ticker (the host id), checking in once per one-minute window at the
// second the ticker aims at. Reported per run over ten consecutive windows: the mean check-ins
// per second (hosts / 60), the busiest second of any window (peak), and peak / mean
// (peak_ratio; the goal is at most 1.5). Two fleets: the ids 1..100,000 as the API hands them
// out, and 100,000 ids spread over the 32-bit range (a fixed pseudo-random draw).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "provider/sys/sys.h"

namespace ks::provider::sys {
namespace {

constexpr int kHosts = 100000;
constexpr ts::Ts kWindow = 60;  // the default check-in interval, in seconds
constexpr int kWindows = 10;

std::vector<uint32_t> Fleet(bool spread) {
  std::vector<uint32_t> ids(kHosts);
  if (!spread) {
    for (int i = 0; i < kHosts; ++i) ids[i] = static_cast<uint32_t>(i + 1);
    return ids;
  }
  std::mt19937 draw(20261215);
  for (uint32_t& id : ids) id = static_cast<uint32_t>(draw());
  return ids;
}

void BM_FleetCheckinSeconds(benchmark::State& state) {
  const std::vector<uint32_t> ids = Fleet(state.range(0) != 0);
  const ts::Ts first = 1797333720 - 1797333720 % kWindow;  // a window start in December 2026
  int peak = 0;
  for (auto _ : state) {
    peak = 0;
    for (int w = 0; w < kWindows; ++w) {
      const ts::Ts start = first + w * kWindow;
      std::vector<int> perSecond(kWindow, 0);
      for (uint32_t id : ids) {
        const ts::Ts at = randomTicker::Target(start, kWindow, {id});
        ++perSecond[at - start];
      }
      peak = std::max(peak, *std::max_element(perSecond.begin(), perSecond.end()));
    }
    benchmark::DoNotOptimize(peak);
  }
  const double mean = static_cast<double>(kHosts) / kWindow;
  state.counters["mean_per_s"] = mean;
  state.counters["peak_per_s"] = peak;
  state.counters["peak_ratio"] = peak / mean;
  state.SetItemsProcessed(state.iterations() * kHosts * kWindows);
}
BENCHMARK(BM_FleetCheckinSeconds)->ArgName("spread")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ks::provider::sys
