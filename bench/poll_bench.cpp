// The cost of a poll's look-up of the agents no instance owns, as the supervisor makes it: every
// process on the host is judged by its executable against the install paths of three agents (and
// their backups), with 0, 1,000 and 3,000 sleeping extra processes started by the benchmark. The
// CPU time of one look-up (this thread's, median of 25) at each size, and its slope per process
// on the host between none and 3,000 extra. Beside it, at 3,000 extra, what a look-up cost that
// opened and described every process before comparing its path (FindProcess of every pid).
// Counters: cpu_us_<extra>, procs_<extra> (processes on the host then), slope_us_per_proc,
// describe_all_us_3000 and ratio (the look-up over that). Goal: at most 1 ms plus 1 us per process.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "provider/ps/process.h"

extern char** environ;

namespace ks {
namespace {

namespace fs = std::filesystem;

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

int ProcessesOnHost() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

// Sleeping processes, killed and reaped when destroyed.
class Sleepers {
 public:
  ~Sleepers() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  bool Grow(size_t n) {
    char arg0[] = "sleep", arg1[] = "600";
    char* const argv[] = {arg0, arg1, nullptr};
    while (pids_.size() < n) {
      pid_t pid = 0;
      if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) return false;
      pids_.push_back(pid);
    }
    return true;
  }

 private:
  std::vector<pid_t> pids_;
};

void BM_PollProcessLookup(benchmark::State& state) {
  const std::string dir = (fs::temp_directory_path() / "ks-bench-poll-nothing-installed").string();
  std::vector<std::string> wanted;
  for (const char* agent : {"ks-os-metrics", "ks-aggregator", "ks-mysql-query"}) {
    wanted.push_back(dir + "/" + agent);
    wanted.push_back(dir + "/" + agent + ".exe.bak");
  }
  Sleepers sleepers;
  for (auto _ : state) {
    double cpu0 = 0, procs0 = 0;
    for (size_t extra : {0u, 1000u, 3000u}) {
      if (!sleepers.Grow(extra)) {
        state.SkipWithError("cannot start the sleeping processes");
        return;
      }
      const int procs = ProcessesOnHost();
      std::vector<double> cpu;
      for (int i = 0; i < 25; ++i) {
        const double t0 = ThreadCpuUs();
        auto found = provider::ps::FindProcsByName(3, wanted);
        cpu.push_back(ThreadCpuUs() - t0);
        benchmark::DoNotOptimize(found);
      }
      std::sort(cpu.begin(), cpu.end());
      const double median = cpu[cpu.size() / 2];
      state.counters["cpu_us_" + std::to_string(extra)] = median;
      state.counters["procs_" + std::to_string(extra)] = procs;
      if (extra == 0) {
        cpu0 = median;
        procs0 = procs;
      } else if (extra == 3000) {
        state.counters["slope_us_per_proc"] = (median - cpu0) / std::max(1.0, procs - procs0);
        std::vector<double> all;
        for (int i = 0; i < 5; ++i) {
          const double t0 = ThreadCpuUs();
          std::error_code ec;
          for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            benchmark::DoNotOptimize(provider::ps::FindProcess(std::stoi(name)));
          }
          all.push_back(ThreadCpuUs() - t0);
        }
        std::sort(all.begin(), all.end());
        state.counters["describe_all_us_3000"] = all[all.size() / 2];
        state.counters["ratio"] = median / all[all.size() / 2];
      }
    }
  }
}
BENCHMARK(BM_PollProcessLookup)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ks
