// One pass of the process-name finder over 1,000 sleeping stand-in servers, started once under a
// name of their own, each listening on 127.0.0.1 and ::1: the process listing by name and each
// process's listening addresses from one reading of the host's listening sockets. Goal: under
// 50 ms per pass on Linux. Beside it, for comparison, the same processes' addresses read from
// each process's own TCP tables, one process after another (what a pass cost before).
//
// BM_StopDuringFinderRound: the same 1,000 stand-ins holding 16,000 open descriptors each (as
// busy database servers do; every descriptor is read to find the sockets, and a whole pass takes
// minutes here), the pass run in a discovery round whose cancel signal (a stop, the first round's
// budget) is raised 1 s in: the time from the raise to the end of the round (stopped_s), and the
// processes reported by then (reported). Goal: stopped_s under 1 s, so that a stop during the
// first round ends within a second. (Not matched by BM_Finder: starting the stand-ins alone takes
// a minute or two.)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "discover/service/round.h"
#include "discover/util/procname/finder.h"
#include "log/log.h"
#include "provider/ps/process.h"
#include "tethra/context.h"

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
    ++reported;
    return {nullptr, ks::core::Error::New("not kept")};
  }
  std::atomic<int> reported{0};
};

struct Children {
  // Each child holds `descriptors` open descriptors beside its two sockets.
  explicit Children(int descriptors = 0) {
    dir = fs::temp_directory_path() / ("ks-finder-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    name = "benchdb-" + std::to_string(::getpid());
    fs::copy_file(KS_TEST_LISTENER_EXE, dir / name, fs::copy_options::overwrite_existing);
    for (int i = 0; i < kProcs; ++i) {
      const std::string ready = (dir / ("ready-" + std::to_string(i))).string();
      std::vector<std::string> argv{(dir / name).string(), ready};
      if (descriptors > 0) argv.push_back("fds=" + std::to_string(descriptors));
      argv.insert(argv.end(), {"4", "6"});
      auto [p, err] = ps::StartProcess(argv[0], argv, ps::ProcAttr{});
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

namespace {
constexpr int kDescriptors = 16000;

// The finder as the one driver of a round.
struct FinderStep : Driver {
  std::shared_ptr<procname::Finder> finder;
  void Discover() override {
    finder->Discover([](int, const std::string&, const StringMap&) { return ks::core::Result<std::vector<Agent>>{}; },
                     {});
  }
};

void BM_StopDuringFinderRound(benchmark::State& state) {
  Children children(kDescriptors);
  ks::log::SetLevel(ks::log::kError);
  auto step = std::make_shared<FinderStep>();
  step->finder = procname::NewFinder("BenchDB", {children.name});
  Registry registry;
  step->finder->SetRegistrar(registry.RegisterDriver("benchdb", step, {}, {}, false));
  auto registrar = std::make_shared<NullRegistrar>();
  registry.SetRegistrar(registrar);
  double stopped = 0;
  for (auto _ : state) {
    registrar->reported = 0;
    const ks::tethra::ContextPtr round = ks::tethra::Context::New();
    std::chrono::steady_clock::time_point raised;
    std::thread stop([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      raised = std::chrono::steady_clock::now();
      round->Cancel();
    });
    ks::discover::Discover(registry, round);
    const auto ended = std::chrono::steady_clock::now();
    stop.join();
    stopped = ended > raised ? std::chrono::duration<double>(ended - raised).count() : 0;
  }
  ks::log::SetLevel(ks::log::kInfo);
  state.counters["processes"] = static_cast<double>(children.procs.size());
  state.counters["descriptors"] = kDescriptors;
  state.counters["reported"] = registrar->reported.load();
  state.counters["stopped_s"] = stopped;
}
BENCHMARK(BM_StopDuringFinderRound)->Unit(benchmark::kSecond)->Iterations(1);
}  // namespace
