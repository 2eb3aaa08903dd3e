// The cost of many instances, on the running agent (Release) against tools/sim-api with the fake
// agent installed (bench/instances.py, over the fault matrix's parts): beside its usual two
// agents, a list that adds 2,000 instances of one program, then the usual list again, then the
// long list again and a stop. Counters (see bench/instances.py): all_run_s, start_threads_max,
// run_threads, run_fds, run_rss_kib, run_anon_kib with all of them running (base_* with the usual
// two), all_ended_s after the list dropped them (removal_threads_max meanwhile), stop_s and
// stop_left. Goals: all_ended_s within
// the forced kill's delay (6 s) and a few seconds more, stop_s as well and stop_left 0; run_threads
// no more than base_threads (a running agent holds no thread).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"

namespace ks {
namespace {

namespace fs = std::filesystem;

void BM_ManyInstances(benchmark::State& state) {
  const fs::path out = fs::temp_directory_path() / ("ks_instances_" + std::to_string(::getpid()) + ".out");
  for (auto _ : state) {
    std::vector<std::string> argv = {"python3", KS_SOURCE_DIR "/bench/instances.py", KS_STEWARD_EXE,
                                     KS_FAKE_AGENT_EXE, "--instances", std::to_string(state.range(0))};
#ifdef KS_FAULT_PRELOAD
    argv.insert(argv.end(), {"--preload", KS_FAULT_PRELOAD});
#endif
    bench::Child run(argv, out);
    if (run.Wait() != 0) {
      state.SkipWithError(("bench/instances.py failed; see " + out.string()).c_str());
      return;
    }
  }
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    double value = 0;
    if (words >> key >> value) state.counters[key] = value;
  }
  fs::remove(out);
}
// The argument is the number of instances the long list adds.
BENCHMARK(BM_ManyInstances)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ks
