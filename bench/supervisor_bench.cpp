// The instance manager's restart latency: the time from an agent's death (a forced kill of the
// fake agent from outside) to the start of its replacement, with the back-off forced to zero.
// The median over the iterations is reported as the counter median_us. Its folder is removed at
// the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/config/views.h"
#include "checksum/checksum.h"
#include "core/hash.h"
#include "log/log.h"
#include "provider/ps/process.h"
#include "supervisor/instance/backoff.h"
#include "supervisor/instance/instance.h"
#include "supervisor/program/launch.h"
#include "supervisor/program/program.h"

extern char** environ;

namespace ks::supervisor {
namespace {

namespace fs = std::filesystem;

// Removes a benchmark's folder. An instance's manager may still make its lock directory again on
// its way out after its kill: the folder is removed until it stays gone.
void RemoveFolder(const fs::path& dir) {
  for (int i = 0; i < 50; ++i) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!fs::exists(dir, ec)) return;
  }
}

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

// One instance of the fake agent, managed from construction on: a folder of its own (removed at
// the end) with the control file ("run") that KS_FAKE_AGENT_CONTROL names, the restart back-off
// forced to zero, and every start through StartProcessFunc counted, with the pid it started, when
// it was called and when it returned. All put back at the end.
class fakeAgentRun {
 public:
  struct Start {
    int count = 0;  // the starts so far
    int pid = 0;
    std::chrono::steady_clock::time_point called, returned;
  };

  fakeAgentRun(const std::string& folder, uint64_t lockPollMs)
      : dir_(fs::temp_directory_path() / (folder + "-" + std::to_string(::getpid()))),
        savedBackoff_(instance::restartBackoff),
        real_(process::StartProcessFunc.get()),
        counted_(process::StartProcessFunc,
                 [this](const std::string& path, const std::vector<std::string>& args, const process::ProcAttr& attr) {
                   const auto called = std::chrono::steady_clock::now();
                   auto r = real_(path, args, attr);
                   std::lock_guard<std::mutex> lock(mu_);
                   last_ = Start{last_.count + 1, r.value ? r.value->Pid() : 0, called, std::chrono::steady_clock::now()};
                   cv_.notify_all();
                   return r;
                 }) {
    log::SetLevel(log::kWarn);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "control") << "run\n"; }
    setenv("KS_FAKE_AGENT_CONTROL", (dir_ / "control").c_str(), 1);
    unsetenv("KS_FAKE_AGENT_REPORT");
    instance::restartBackoff.fill(core::Duration::zero());
    auto cfg = std::make_shared<config>();
    cfg->lockDir = (dir_ / "locks").string();
    cfg->pollMs = lockPollMs;
    inst_ = instance::NewInstance("ks-fake", 1, std::make_shared<agentProgram>(), nullptr, cfg, false);
    inst_->Manage();
  }
  ~fakeAgentRun() {
    if (auto death = inst_->Kill()) death->Wait();
    instance::restartBackoff = savedBackoff_;
    unsetenv("KS_FAKE_AGENT_CONTROL");
    RemoveFolder(dir_);
  }

  instance::Instance& Inst() { return *inst_; }
  // The latest start once more than n have returned (count 0 when none came within 30 s).
  Start After(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return last_.count > n; })) return {};
    return last_;
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_.count;
  }

 private:
  const fs::path dir_;
  const decltype(instance::restartBackoff) savedBackoff_;
  std::mutex mu_;
  std::condition_variable cv_;
  Start last_;
  std::function<core::Result<std::shared_ptr<process::Process>>(const std::string&, const std::vector<std::string>&,
                                                                const process::ProcAttr&)>
      real_;
  core::Hook<core::Result<std::shared_ptr<process::Process>>(const std::string&, const std::vector<std::string>&,
                                                             const process::ProcAttr&)>::Override counted_;
  std::shared_ptr<instance::Instance> inst_;
};

void BM_DeathToRestart(benchmark::State& state) {
  std::vector<double> latencies, spawns;
  {
    fakeAgentRun run("ks-bench-supervisor", static_cast<uint64_t>(state.range(0)));
    for (auto _ : state) {
      const fakeAgentRun::Start victim = run.After(static_cast<int>(latencies.size()));
      auto [p, err] = provider::ps::FindProcess(victim.pid);
      if (err) {
        state.SkipWithError(err.message().c_str());
        break;
      }
      const auto t0 = std::chrono::steady_clock::now();
      p->Kill(provider::ps::kSigKill);
      const fakeAgentRun::Start next = run.After(victim.count);
      if (next.count == 0) {
        state.SkipWithError("a restart did not come");
        break;
      }
      const double us = std::chrono::duration<double, std::micro>(next.returned - t0).count();
      latencies.push_back(us);
      spawns.push_back(std::chrono::duration<double, std::micro>(next.returned - next.called).count());
      state.SetIterationTime(us / 1e6);
    }
  }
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

namespace ks::supervisor {
namespace {

// An agent's death to the first record its replacement writes from main, beside runit's runsv
// restarting the same agent program in the same run. Both restart a 32 MiB copy of the fake agent
// (its bytes padded with zeros), killed from outside (SIGKILL) after it ran for over a second (runsv
// waits a second before restarting a service that ran less). The supervisor's side is the real
// one: the program record of the store checks the installed file before every start (its identity
// against the one last hashed; with the argument 1 the file is touched before each kill, so that
// every start hashes it in full), the instance manager starts it (the back-off forced to zero, as
// runsv has none after a run of over a second). Each start's record reaches a FIFO of the
// benchmark. Counters: median_us and runsv_median_us, their ratio (ratio: at most 0.8 is the goal).
// The benchmark's folder is removed at the end.

// One FIFO read in a thread of its own: the time at which each "start PID" record came.
class StartRecords {
 public:
  explicit StartRecords(const fs::path& path) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    reader_ = std::thread([this] { run(); });
  }
  ~StartRecords() {
    stop_ = true;
    (void)!::write(fd_, "x", 1);
    reader_.join();
    ::close(fd_);
  }
  // Waits for the record of a start after the count'th; its pid and arrival time.
  std::pair<int, std::chrono::steady_clock::time_point> Next(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return starts_.size() > count; })) return {0, {}};
    return starts_[count];
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_.size();
  }

 private:
  void run() {
    std::string pending;
    char buf[65536];
    while (!stop_) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      const auto now = std::chrono::steady_clock::now();
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
        if (pending.compare(0, 6, "start ") != 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        starts_.emplace_back(std::atoi(pending.c_str() + 6), now);
        cv_.notify_all();
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> starts_;
  std::thread reader_;
};

struct programConfig final : app::config::ProgramConfig {
  std::string installDir, downloadDir;
  std::string AgentInstallDir() const override { return installDir; }
  std::string CDNURI() const override { return "https://127.0.0.1:9/"; }  // never reached
  std::string DownloadDir() const override { return downloadDir; }
  bool NoUpgrades() const override { return false; }
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DeathToMainBesideRunsv(benchmark::State& state) {
  const char* const runsv = "/usr/bin/runsv";
  if (::access(runsv, X_OK) != 0) {
    state.SkipWithError("runit is not installed (scripts/install-deps bench installs it)");
    return;
  }
  const bool touch = state.range(0) != 0;
  log::SetLevel(log::kWarn);
  const fs::path dir = fs::temp_directory_path() / ("ks-bench-death-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* d : {"bin", "dl", "locks", "sv"}) fs::create_directories(dir / d);
  const std::string name = "ks-bench-agent";
  const fs::path exe = dir / "bin" / (name + ".exe");
  {
    std::ifstream in(KS_FAKE_AGENT_EXE, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(32u << 20, '\0');
    std::ofstream(exe, std::ios::binary) << bytes;
    fs::permissions(exe, fs::perms::owner_all);
  }
  fs::create_symlink(exe, dir / "sv" / "run");
  { std::ofstream(dir / "control") << "run\n"; }
  setenv("KS_FAKE_AGENT_CONTROL", (dir / "control").c_str(), 1);
  const auto savedBackoff = instance::restartBackoff;
  instance::restartBackoff.fill(core::Duration::zero());

  std::vector<double> ks, rs;
  {
    StartRecords ksStarts(dir / "ks.fifo"), rsStarts(dir / "runsv.fifo");
    // runsv, with the report of its service's starts going to its own FIFO.
    setenv("KS_FAKE_AGENT_REPORT", (dir / "runsv.fifo").c_str(), 1);
    pid_t runsvPid = 0;
    const std::string svDir = (dir / "sv").string();
    char* const argv[] = {const_cast<char*>(runsv), const_cast<char*>(svDir.c_str()), nullptr};
    if (posix_spawn(&runsvPid, runsv, nullptr, nullptr, argv, environ) != 0) runsvPid = 0;
    setenv("KS_FAKE_AGENT_REPORT", (dir / "ks.fifo").c_str(), 1);

    auto pcfg = std::make_shared<programConfig>();
    pcfg->installDir = (dir / "bin").string();
    pcfg->downloadDir = (dir / "dl").string();
    std::shared_ptr<program::Program> prg =
        program::NewProgram(name, std::make_shared<checksum::md5Hash>(), pcfg);
    (void)prg->SetRelease("1.0.0", prg->Sum(), name + "/1", nullptr);
    auto cfg = std::make_shared<config>();
    cfg->lockDir = (dir / "locks").string();
    cfg->pollMs = 1000;
    auto inst = instance::NewInstance(name, 1, prg, nullptr, cfg, false);
    inst->Manage();

    // Kills the agent of the latest record and times its replacement's record.
    auto cycle = [&](StartRecords& starts, std::vector<double>& out) {
      const size_t n = starts.Count();
      if (n == 0) return false;
      const int victim = starts.Next(n - 1).first;
      const auto t0 = std::chrono::steady_clock::now();
      if (::kill(victim, SIGKILL) != 0) return false;
      auto [pid, at] = starts.Next(n);
      if (pid == 0) return false;
      out.push_back(std::chrono::duration<double, std::micro>(at - t0).count());
      return true;
    };
    if (runsvPid == 0 || ksStarts.Next(0).first == 0 || rsStarts.Next(0).first == 0) {
      state.SkipWithError("an agent did not start");
    } else {
      for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        if (touch) fs::last_write_time(exe, fs::file_time_type::clock::now());
        if (!cycle(ksStarts, ks) || !cycle(rsStarts, rs)) {
          state.SkipWithError("a restart did not come");
          break;
        }
        state.SetIterationTime(ks.back() / 1e6);
      }
    }
    if (auto death = inst->Kill()) death->Wait();
    if (runsvPid > 0) {
      ::kill(runsvPid, SIGTERM);
      ::waitpid(runsvPid, nullptr, 0);
    }
    // The service's agent, should runsv have left it.
    if (rsStarts.Count() > 0) ::kill(rsStarts.Next(rsStarts.Count() - 1).first, SIGKILL);
  }
  instance::restartBackoff = savedBackoff;
  unsetenv("KS_FAKE_AGENT_REPORT");
  unsetenv("KS_FAKE_AGENT_CONTROL");
  RemoveFolder(dir);
  state.counters["median_us"] = Median(ks);
  state.counters["runsv_median_us"] = Median(rs);
  state.counters["ratio"] = Median(rs) > 0 ? Median(ks) / Median(rs) : 0;
}
// The argument: 1 touches the installed file before each kill, so that every start hashes it.
BENCHMARK(BM_DeathToMainBesideRunsv)->Arg(0)->Arg(1)->Iterations(15)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ks::supervisor

namespace ks::supervisor {
namespace {

// What an agent's restart costs the supervisor on a host that runs many other processes: a burst
// of 56 restart requests to one instance of the fake agent (each ends the agent with a terminate
// request; the back-off forced to zero), with 0, 1,000 and 3,000 extra sleeping processes on the
// host (children of one shell that this process started, as a host's other processes would not be
// its own), first without the keeping of the agents' descendants, then with it (as the program
// runs: it is turned on once and stays on, so those rows come last; run one row per process to
// compare memory). Counters: cpu_us (this process's CPU time per restart, every thread's),
// median_us (a request to the start of its replacement), pss_kib and anon_kib (this process's
// proportional set size after the burst, which counts its share of the pages it shares with the
// host's other processes, and its anonymous memory alone) and procs (the processes on the host
// during it). Goal: with the keeping, cpu_us at 3,000 extra processes within twice its figure
// without the keeping, and pss_kib and anon_kib as without it.

double ProcessCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// A line of this process's /proc/self/smaps_rollup, in KiB ("Pss", "Anonymous").
double RollupKib(const std::string& field) {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
  }
  return 0;
}

int ProcessCount() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

// n sleeping processes below one shell, a child of this process; all killed when destroyed.
class HostLoad {
 public:
  explicit HostLoad(int n) {
    if (n == 0) return;
    // The shell ignores the terminate request that ends its sleeps, and reaps them.
    const std::string script =
        "i=0; while [ $i -lt " + std::to_string(n) + " ]; do sleep 600 & i=$((i+1)); done; trap '' TERM; wait";
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, which its sleeps join
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&sh_, "/bin/sh", nullptr, &attr, argv, environ) != 0) sh_ = 0;
    posix_spawnattr_destroy(&attr);
    const std::string children = "/proc/" + std::to_string(sh_) + "/task/" + std::to_string(sh_) + "/children";
    // Up to 5 minutes: on a loaded machine (load 100 on 8 cores) 3,000 sleeps took 2 to start.
    for (int i = 0; sh_ > 0 && i < 3000 && count(children) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ok_ = sh_ > 0 && count(children) >= n;
  }
  ~HostLoad() {
    if (sh_ <= 0) return;
    ::kill(-sh_, SIGTERM);
    ::waitpid(sh_, nullptr, 0);
  }
  bool Ok() const { return ok_ || sh_ == 0; }

 private:
  static int count(const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    for (pid_t p; in >> p;) ++n;
    return n;
  }
  pid_t sh_ = 0;
  bool ok_ = false;
};

void BM_RestartOnABusyHost(benchmark::State& state) {
  const int extra = static_cast<int>(state.range(0));
  const bool keep = state.range(1) != 0;
  static bool kept = false;
  if (kept && !keep) {
    state.SkipWithError("the rows without the keeping must run before those with it");
    return;
  }
  if (keep && !kept) {
    provider::ps::KeepDescendants();
    kept = true;
  }
  // The random generator that the keeping takes its secret from is set up in every row, as the
  // program's TLS sets it up in any case.
  uint8_t random[16];
  (void)core::RandomBytes(random, sizeof random);

  HostLoad load(extra);
  if (!load.Ok()) {
    state.SkipWithError("the extra processes did not start");
    return;
  }
  fakeAgentRun run("ks-bench-busy", 0);
  // One restart, after the start before it had time to reach the agent's main; its time from the
  // request to the replacement's start (0 when none came).
  const auto restart = [&] {
    const int before = run.After(0).count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = std::chrono::steady_clock::now();
    run.Inst().Restart();
    const fakeAgentRun::Start next = run.After(before);
    return next.count == 0 ? 0.0 : std::chrono::duration<double, std::micro>(next.returned - t0).count();
  };
  bool came = true;
  for (int i = 0; i < 5 && came; ++i) came = restart() > 0;  // the first ones' one-time costs
  std::vector<double> latencies;
  const int procs = ProcessCount();
  const double cpu0 = ProcessCpuUs();
  for (auto _ : state) {
    const double us = came ? restart() : 0;
    if (us <= 0) {
      state.SkipWithError("a restart did not come");
      break;
    }
    latencies.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  const double cpu = ProcessCpuUs() - cpu0;
  if (!latencies.empty()) {
    state.counters["cpu_us"] = cpu / static_cast<double>(latencies.size());
    state.counters["median_us"] = Median(latencies);
    state.counters["pss_kib"] = RollupKib("Pss");
    state.counters["anon_kib"] = RollupKib("Anonymous");
    state.counters["procs"] = procs;
  }
}
// The arguments: the extra processes on the host, and 1 with the keeping of descendants.
BENCHMARK(BM_RestartOnABusyHost)
    ->ArgsProduct({{0, 1000, 3000}, {0}})
    ->ArgsProduct({{0, 1000, 3000}, {1}})
    ->Iterations(56)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ks::supervisor
