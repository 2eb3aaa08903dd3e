// One pass of the process-name finder over 1,000 sleeping stand-in servers, started once under a
// name of their own, each listening on 127.0.0.1 and ::1: the process listing by name and each
// process's listening addresses from one reading of the host's listening sockets. Goal: under
// 50 ms per pass on Linux. Beside it, for comparison, the same processes' addresses read from
// each process's own TCP tables, one process after another (what a pass cost before).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "discover/util/procname/finder.h"
#include "log/log.h"
#include "provider/ps/process.h"

namespace {

namespace fs = std::filesystem;
namespace ps = ks::provider::ps;
using namespace ks::discover;

constexpr int kProcs = 1000;

class NullRegistrar : public DriverRegistrar {
 public:
  std::string DriverName() const override { return "benchdb"; }
  int64_t MaxAvailableSlots() override { return -1; }
  uint64_t OsHostID() override { return 1; }
  std::string OsHostName() override { return "bench"; }
  ks::core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host&) override {
    return {nullptr, ks::core::Error::New("not kept")};
  }
};

struct Children {
  Children() {
    dir = fs::temp_directory_path() / ("ks-finder-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    name = "benchdb-" + std::to_string(::getpid());
    fs::copy_file(KS_TEST_LISTENER_EXE, dir / name, fs::copy_options::overwrite_existing);
    for (int i = 0; i < kProcs; ++i) {
      const std::string ready = (dir / ("ready-" + std::to_string(i))).string();
      auto [p, err] =
          ps::StartProcess((dir / name).string(), {(dir / name).string(), ready, "4", "6"}, ps::ProcAttr{});
      if (!err) procs.push_back(p);
    }
    for (int i = 0; i < kProcs; ++i) {
      while (!fs::exists(dir / ("ready-" + std::to_string(i)))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Children() {
    for (auto& p : procs) p->Kill(ps::kSigKill);
    for (auto& p : procs) p->Wait();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::string name;
  std::vector<std::shared_ptr<ps::Process>> procs;
};

void BM_FinderPass(benchmark::State& state) {
  Children children;
  // The registrar refuses every host: its 1,000 WARN lines a pass are the log's cost, not the finder's.
  ks::log::SetLevel(ks::log::kError);
  auto f = procname::NewFinder("BenchDB", {children.name});
  f->SetRegistrar(std::make_shared<NullRegistrar>());
  const procname::AgentSet none = [](int, const std::string&, const StringMap&) {
    return ks::core::Result<std::vector<Agent>>{{}, {}};
  };
  for (auto _ : state) f->Discover(none, {});
  ks::log::SetLevel(ks::log::kInfo);
  state.counters["processes"] = static_cast<double>(children.procs.size());
}
BENCHMARK(BM_FinderPass)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

namespace {
// The listing by name alone, over the same children: the part of a pass before any process's
// addresses are read.
void BM_FinderListing(benchmark::State& state) {
  Children children;
  for (auto _ : state) benchmark::DoNotOptimize(ps::FindProcsByName(1, {children.name}));
}
BENCHMARK(BM_FinderListing)->Unit(benchmark::kMillisecond)->Iterations(10);

// The listing, then each found process's addresses from its own TCP tables (both read whole
// for every process).
void BM_FinderPerProcessTables(benchmark::State& state) {
  Children children;
  for (auto _ : state) {
    for (const auto& p : ps::FindProcsByName(1, {children.name}).value) benchmark::DoNotOptimize(p->TCPBindings(3));
  }
}
BENCHMARK(BM_FinderPerProcessTables)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace
