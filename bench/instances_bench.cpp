// The cost of many instances, on the running agent (Release) against tools/sim-api with the fake
// agent installed (bench/instances.py, over the fault matrix's parts): beside its usual two
// agents, a list that adds 2,000 instances of one program, then the usual list again, then the
// long list again and a stop. Counters (see bench/instances.py): all_run_s, start_threads_max,
// run_threads, run_fds, run_rss_kib, run_anon_kib with all of them running (base_* with the usual
// two), all_ended_s after the list dropped them, stop_s and stop_left. Goals: all_ended_s within
// the forced kill's delay (6 s) and a few seconds more, stop_s as well and stop_left 0; run_threads
// no more than base_threads (a running agent holds no thread).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace ks {
namespace {

namespace fs = std::filesystem;

void BM_ManyInstances(benchmark::State& state) {
  const fs::path out = fs::temp_directory_path() / ("ks_instances_" + std::to_string(::getpid()) + ".out");
  const std::string instances = std::to_string(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> args{"python3", KS_SOURCE_DIR "/bench/instances.py", KS_STEWARD_EXE, KS_FAKE_AGENT_EXE,
                                  "--instances", instances};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (err != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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
