// The cost of logging: lines per second into the rotating log file at INFO, and the cost of a
// DEBUG call that the level suppresses.
//
// The peer: spdlog's rotating file sink with the same line (date, time, level, pid, message),
// flushed after every line as the log file is written (one write per line).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

#include "log/log.h"
#include "log/logfile/logfile.h"

namespace ks::log {
namespace {

// Removes the log's folder when the program ends.
struct RemovedAtExit {
  ~RemovedAtExit() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

// Installs the log file once per process (a file logger, once installed, stays for good).
void LogToFile() {
  static RemovedAtExit folder{std::filesystem::temp_directory_path() / "ks-bench-log"};
  static const bool installed = [] {
    const std::filesystem::path& dir = folder.dir;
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

// Destroyed at exit: the folder of the peer's log goes with it.
struct PeerLog {
  PeerLog() {
    dir = std::filesystem::temp_directory_path() / "ks-bench-spdlog";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "peer.log").string(), 64'000'000, 2);
    logger = std::make_shared<spdlog::logger>("peer", sink);
    logger->set_pattern("%Y/%m/%d %H:%M:%S [%^%L%$] pid[%P] %v");
    logger->flush_on(spdlog::level::trace);
  }
  ~PeerLog() {
    logger.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::shared_ptr<spdlog::logger> logger;
};

void BM_PeerInfoLineToFile(benchmark::State& state) {
  static PeerLog peer;
  const std::string from = "10.0.0.7:5432";
  int64_t i = 0;
  for (auto _ : state) peer.logger->info("request {} from {} served in {}us", ++i, from, 1250);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerInfoLineToFile)->ThreadRange(1, 4)->UseRealTime();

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
BENCHMARK(BM_SuppressedDebug)->UseRealTime();

}  // namespace
}  // namespace ks::log
