// The cost of logging: lines per second into the rotating log file at INFO, and the cost of a
// DEBUG call that the level suppresses.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "log/log.h"
#include "log/logfile/logfile.h"

namespace ks::log {
namespace {

// Installs the log file once per process (a file logger, once installed, stays for good).
void LogToFile() {
  static const bool installed = [] {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "ks-bench-log";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    logfile::Options opts;
    opts.MaxSize = 64'000'000;
    opts.MaxBackups = 2;
    if (core::Error err = UseLogfile((dir / "ks-bench.log").string(), &opts)) {
      std::fprintf(stderr, "UseLogfile: %s\n", err.message().c_str());
      std::exit(1);
    }
    return true;
  }();
  (void)installed;
}

void BM_InfoLineToFile(benchmark::State& state) {
  LogToFile();
  SetLevel(kInfo);
  const std::string peer = "10.0.0.7:5432";
  int64_t i = 0;
  for (auto _ : state) Printf("request %d from %s served in %s", ++i, peer, std::chrono::microseconds(1250));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineToFile)->ThreadRange(1, 4)->UseRealTime();

void BM_SuppressedDebug(benchmark::State& state) {
  SetLevel(kInfo);
  const std::string peer = "10.0.0.7:5432";
  int64_t i = 0;
  for (auto _ : state) {
    Debugf("request %d from %s served in %s", ++i, peer, std::chrono::microseconds(1250));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedDebug);

}  // namespace
}  // namespace ks::log
