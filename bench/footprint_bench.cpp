// The agent's footprint at idle, beside Debian's node exporter (a monitoring agent written in a
// garbage-collected language) idling over the same minute on loopback. The agent runs as in the
// demo (scripts/demo: tools/sim-api on loopback, the agent at its default poll and check-in
// intervals) supervising three demo agents; once they run and start-up has settled, both
// processes are watched for KS_FOOTPRINT_SECONDS (default 60) seconds.
//
// Counters: resident memory at the end (ks_rss_kib, ne_rss_kib) and its high-water mark
// (ks_hwm_kib, ne_hwm_kib), the proportional share (pss) and its anonymous part (anon: what the
// process itself wrote, without the shared libraries' pages), threads, CPU time over the minute
// (ks_cpu_ms, ne_cpu_ms, in clock ticks) and as a share of one core (ks_cpu_pct, ne_cpu_pct), the
// time on a CPU in nanoseconds from schedstat (ks_cpu_ns, ne_cpu_ns), the unique set (uss) and its
// written part (private_dirty), and the agent's figures over the exporter's (rss_ratio, hwm_ratio,
// anon_ratio, pss_ratio, uss_ratio, private_dirty_ratio, cpu_ratio by schedstat). Goals:
// private_dirty_ratio at most 0.8, pss_ratio at most 0.5, ks_cpu_ns at most 5 ms a minute,
// ks_threads at most 8.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace ks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kNodeExporter = "/usr/bin/prometheus-node-exporter";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using bench::Child;

struct Sample {
  double rssKiB = 0, hwmKiB = 0, threads = 0, cpuMs = 0;
  // The process's own share of its resident pages, and its anonymous (private, written) part.
  double pssKiB = 0, anonKiB = 0;
  // Its pages no other process maps (USS), and the written ones among them.
  double ussKiB = 0, privateDirtyKiB = 0;
  // Each thread's time on a CPU in nanoseconds, from its schedstat: a peer that used less than a
  // clock tick over the minute does not read as 0.
  std::map<std::string, double> threadCpuNs;
};

// The CPU time in nanoseconds of the threads alive at the second sample since the first (a thread
// that began and ended in between is not seen: ks_cpu_ms, in clock ticks, counts every thread).
double CpuNsBetween(const Sample& a, const Sample& b) {
  double total = 0;
  for (const auto& [tid, ns] : b.threadCpuNs) {
    auto it = a.threadCpuNs.find(tid);
    total += ns - (it == a.threadCpuNs.end() ? 0 : it->second);
  }
  return total;
}

// The process's resident memory, high-water mark and threads (from status) and CPU time, user
// and system (from stat).
Sample Measure(pid_t pid) {
  Sample s;
  std::istringstream status(Read("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    double value = 0;
    words >> key >> value;
    if (key == "VmRSS:") s.rssKiB = value;
    if (key == "VmHWM:") s.hwmKiB = value;
    if (key == "Threads:") s.threads = value;
  }
  std::istringstream rollup(Read("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    std::istringstream words(line);
    std::string key;
    double value = 0;
    words >> key >> value;
    if (key == "Pss:") s.pssKiB = value;
    if (key == "Pss_Anon:") s.anonKiB = value;
    if (key == "Private_Clean:" || key == "Private_Dirty:") s.ussKiB += value;
    if (key == "Private_Dirty:") s.privateDirtyKiB = value;
  }
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    double ns = 0;
    std::istringstream(Read(t.path() / "schedstat")) >> ns;
    s.threadCpuNs[t.path().filename().string()] = ns;
  }
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() > 12) {
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    s.cpuMs = (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return s;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The agents running from the install directory.
int Agents(const fs::path& bin) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code lec;
    const fs::path exe = fs::read_symlink(e.path() / "exe", lec);
    if (!lec && exe.parent_path() == bin) ++n;
  }
  return n;
}

template <class P>
bool Within(std::chrono::seconds limit, P pred) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

void BM_FootprintBesideNodeExporter(benchmark::State& state) {
  if (::access(kNodeExporter, X_OK) != 0) {
    state.SkipWithError("prometheus-node-exporter is not installed (scripts/install-deps installs it)");
    return;
  }
  int seconds = 60;
  if (const char* text = std::getenv("KS_FOOTPRINT_SECONDS"); text != nullptr && std::atoi(text) > 0) {
    seconds = std::atoi(text);
  }
  const fs::path dir = fs::temp_directory_path() / ("ks_footprint_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path demo = dir / "demo";
  Sample ks0, ks1, ne0, ne1;
  for (auto _ : state) {
    Child agent({"python3", KS_SOURCE_DIR "/scripts/demo", "--dir", demo.string(), "--steward", KS_STEWARD_EXE,
                 "--agent", KS_DEMO_AGENT_EXE, "--agents", "3", "--poll", "15s", "--quiet"},
                dir / "demo.out");
    Child exporter({kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(FreePort())},
                   dir / "node-exporter.out");
    const fs::path pidfile = demo / "run" / "ks-steward.pid";
    if (!Within(120s, [&] { return fs::exists(pidfile) && Agents(demo / "bin") == 3; }) || !exporter.Running()) {
      state.SkipWithError(("the demo or the exporter did not start; see " + dir.string()).c_str());
      return;
    }
    const pid_t pid = std::stoi(Read(pidfile));
    std::this_thread::sleep_for(5s);  // start-up's last steps (the first discovery round) end
    ks0 = Measure(pid);
    ne0 = Measure(exporter.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ks1 = Measure(pid);
    ne1 = Measure(exporter.pid());
    if (Agents(demo / "bin") != 3) state.SkipWithError("a demo agent stopped during the minute");
  }
  fs::remove_all(dir);
  const double window = seconds * 1000.0;
  const double ksCpu = ks1.cpuMs - ks0.cpuMs, neCpu = ne1.cpuMs - ne0.cpuMs;
  state.counters["ks_rss_kib"] = ks1.rssKiB;
  state.counters["ks_hwm_kib"] = ks1.hwmKiB;
  state.counters["ks_pss_kib"] = ks1.pssKiB;
  state.counters["ks_anon_kib"] = ks1.anonKiB;
  state.counters["ks_uss_kib"] = ks1.ussKiB;
  state.counters["ks_private_dirty_kib"] = ks1.privateDirtyKiB;
  state.counters["ks_threads"] = ks1.threads;
  state.counters["ks_cpu_ns"] = CpuNsBetween(ks0, ks1);
  state.counters["ks_cpu_ms"] = ksCpu;
  state.counters["ks_cpu_pct"] = 100.0 * ksCpu / window;
  state.counters["ne_rss_kib"] = ne1.rssKiB;
  state.counters["ne_hwm_kib"] = ne1.hwmKiB;
  state.counters["ne_pss_kib"] = ne1.pssKiB;
  state.counters["ne_anon_kib"] = ne1.anonKiB;
  state.counters["ne_uss_kib"] = ne1.ussKiB;
  state.counters["ne_private_dirty_kib"] = ne1.privateDirtyKiB;
  state.counters["ne_threads"] = ne1.threads;
  state.counters["ne_cpu_ns"] = CpuNsBetween(ne0, ne1);
  state.counters["ne_cpu_ms"] = neCpu;
  state.counters["ne_cpu_pct"] = 100.0 * neCpu / window;
  state.counters["rss_ratio"] = ne1.rssKiB > 0 ? ks1.rssKiB / ne1.rssKiB : 0;
  state.counters["hwm_ratio"] = ne1.hwmKiB > 0 ? ks1.hwmKiB / ne1.hwmKiB : 0;
  state.counters["anon_ratio"] = ne1.anonKiB > 0 ? ks1.anonKiB / ne1.anonKiB : 0;
  state.counters["cpu_ratio"] = CpuNsBetween(ne0, ne1) > 0 ? CpuNsBetween(ks0, ks1) / CpuNsBetween(ne0, ne1) : 0;
  state.counters["pss_ratio"] = ne1.pssKiB > 0 ? ks1.pssKiB / ne1.pssKiB : 0;
  state.counters["uss_ratio"] = ne1.ussKiB > 0 ? ks1.ussKiB / ne1.ussKiB : 0;
  state.counters["private_dirty_ratio"] = ne1.privateDirtyKiB > 0 ? ks1.privateDirtyKiB / ne1.privateDirtyKiB : 0;
}
BENCHMARK(BM_FootprintBesideNodeExporter)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ks
