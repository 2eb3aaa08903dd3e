// The instance manager's restart latency: the time from an agent's death (a forced kill of the
// fake agent from outside) to the start of its replacement, with the back-off forced to zero.
// The median over the iterations is reported as the counter median_us.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "log/log.h"
#include "provider/ps/process.h"
#include "supervisor/instance/backoff.h"
#include "supervisor/instance/instance.h"
#include "supervisor/program/launch.h"

namespace ks::supervisor {
namespace {

namespace fs = std::filesystem;

// A record that starts the fake agent, its check a no-op.
class agentProgram final : public program::Program {
 public:
  void AddSubscriber(std::shared_ptr<program::UpdateSubscriber>) override {}
  std::string CDNPath() override { return ""; }
  std::string FilePath() override { return KS_FAKE_AGENT_EXE; }
  void FixCDNPath(const std::string&) override {}
  std::string Name() override { return "ks-fake"; }
  void RemoveSubscriber(const std::shared_ptr<program::UpdateSubscriber>&) override {}
  core::Result<std::shared_ptr<process::Process>> Run(const std::vector<std::string>& args,
                                                      std::shared_ptr<env::Environ> environment,
                                                      std::shared_ptr<provider::file::File>) override {
    return program::launch(
        mu_, [] { return program::Release{KS_FAKE_AGENT_EXE, "sum", "1.0.0"}; }, [] { return core::Error(); }, args,
        std::move(environment));
  }
  core::Result<std::vector<std::shared_ptr<program::UpdateSubscriber>>> SetRelease(
      const std::string&, const std::string&, const std::string&, std::shared_ptr<program::UpdateController>) override {
    return {};
  }
  int SubscriberCount() override { return 0; }
  std::string Sum() override { return "sum"; }

 private:
  std::mutex mu_;
};

struct config final : instance::Config {
  std::string lockDir;
  std::string AppName() const override { return "ks-steward"; }
  std::string ConfigFiles() const override { return "/etc/kestrine/ks-steward.conf,/etc/kestrine/global.conf"; }
  std::string LockDir() const override { return lockDir; }
  uint64_t LockPollInterval() const override { return pollMs; }
  uint64_t pollMs = 1000;
  std::string LogDir() const override { return lockDir; }
};

void BM_DeathToRestart(benchmark::State& state) {
  log::SetLevel(log::kWarn);
  const fs::path dir = fs::temp_directory_path() / "ks-bench-supervisor";
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / "control") << "run\n"; }
  setenv("KS_FAKE_AGENT_CONTROL", (dir / "control").c_str(), 1);
  unsetenv("KS_FAKE_AGENT_REPORT");
  const auto savedBackoff = instance::restartBackoff;
  instance::restartBackoff.fill(core::Duration::zero());

  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int pid = 0;
  std::chrono::steady_clock::time_point startedAt, calledAt;
  std::vector<double> spawns;
  auto real = process::StartProcessFunc.get();
  core::Hook<core::Result<std::shared_ptr<process::Process>>(const std::string&, const std::vector<std::string>&,
                                                             const process::ProcAttr&)>::Override timed(
      process::StartProcessFunc,
      [&](const std::string& path, const std::vector<std::string>& args, const process::ProcAttr& attr) {
        const auto called = std::chrono::steady_clock::now();
        auto r = real(path, args, attr);
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mu);
        startedAt = now;
        calledAt = called;
        pid = r.value ? r.value->Pid() : 0;
        ++started;
        cv.notify_all();
        return r;
      });

  auto cfg = std::make_shared<config>();
  cfg->lockDir = (dir / "locks").string();
  cfg->pollMs = static_cast<uint64_t>(state.range(0));
  auto inst = instance::NewInstance("ks-fake", 1, std::make_shared<agentProgram>(), nullptr, cfg, false);
  inst->Manage();
  std::vector<double> latencies;
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started > static_cast<int>(latencies.size()); });
    const int victim = pid;
    const int before = started;
    lock.unlock();
    auto [p, err] = provider::ps::FindProcess(victim);
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    p->Kill(provider::ps::kSigKill);
    lock.lock();
    cv.wait(lock, [&] { return started > before; });
    const double us = std::chrono::duration<double, std::micro>(startedAt - t0).count();
    lock.unlock();
    latencies.push_back(us);
    spawns.push_back(std::chrono::duration<double, std::micro>(startedAt - calledAt).count());
    state.SetIterationTime(us / 1e6);
  }
  if (auto death = inst->Kill()) death->Wait();
  instance::restartBackoff = savedBackoff;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["max_us"] = latencies.back();
    std::sort(spawns.begin(), spawns.end());
    // Of which the start of the process itself.
    state.counters["spawn_median_us"] = spawns[spawns.size() / 2];
  }
}
// The argument is the lock-poll interval in milliseconds (0: the lock file is not watched).
BENCHMARK(BM_DeathToRestart)->Arg(1000)->Arg(0)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ks::supervisor
