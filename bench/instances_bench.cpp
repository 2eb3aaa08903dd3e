// The cost of many instances, on the running agent (Release) against tools/sim-api with the fake
// agent installed (bench/instances.py, over the fault matrix's parts): beside its usual two
// agents, a list that adds 2,000 instances of one program, then the usual list again, then three
// cycles of the long list and the usual one while they start, the long list again and a stop; then
// runs under a limit on tasks of a quarter of them, and a stop while one start is held in its exec
// (with the fault matrix's shims, where they are built). Counters: see bench/instances.py. Goals:
// start_threads_max and run_threads within a few of base_threads (no thread for an instance);
// all_ended_s and cycle_ended_s within the forced kill's delay (6 s) and a few seconds more,
// late_starts 0; stop_s as well and stop_left 0; limited_run near limited_tasks less the program's
// own; held_stop_s within the stop's wait for the held start (10 s) and a second or two more, with
// held_left 0.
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
