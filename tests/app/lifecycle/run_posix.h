// What the end-to-end tests of the executable share: reading what it wrote, waiting for a
// condition, starting it as a child with its output in files, and waiting for its exit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ks::app::e2e {

// The API token the tests give the executable and the simulated API.
inline const std::string kToken = "0123456789abcdefABCDEF0123456789";

// The whole file ("" when it cannot be read: a /proc file of a process that ends while it is
// read fails the read with "No such process", which the stream's buffer throws).
inline std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The waits below are for what the started programs do, and a busy machine (a 2-core one running
// other tests beside) gives them the processor late: a limit is measured in the time the started
// programs could run, moved on by the time their threads spent ready to run but waiting for a
// processor (the run-queue delay of /proc/PID/task/TID/schedstat) while the wait lasted, up to
// kStarvedBound times the limit. On a machine with processors to spare that delay is next to
// nothing, and every wait is as long as it says.
constexpr int kStarvedBound = 4;

// The processes that Spawn started, whose waits for a processor lengthen the waits.
inline std::vector<pid_t> Watched(pid_t add = 0) {
  static std::mutex mu;
  static std::vector<pid_t> pids;
  std::lock_guard lock(mu);
  if (add > 0) pids.push_back(add);
  return pids;
}

// How long the live threads of a process have waited, ready to run, for a processor.
inline std::chrono::nanoseconds RunDelay(pid_t pid) {
  std::error_code ec;
  std::chrono::nanoseconds total{0};
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::istringstream in(Read(it->path() / "schedstat"));
    long long ran = 0, waited = 0;
    if (in >> ran >> waited) total += std::chrono::nanoseconds(waited);
  }
  return total;
}

// How long the watched processes have waited for a processor since this was made: the most that
// any one of them waited (a thread that ended takes its count along: each one's most seen counts).
class Starved {
 public:
  Starved() {
    for (pid_t pid : Watched()) base_[pid] = most_[pid] = RunDelay(pid);
  }
  std::chrono::nanoseconds Lost() {
    std::chrono::nanoseconds lost{0};
    for (pid_t pid : Watched()) {
      auto& most = most_[pid];
      most = std::max(most, RunDelay(pid));
      lost = std::max(lost, most - base_[pid]);
    }
    return lost;
  }

 private:
  std::map<pid_t, std::chrono::nanoseconds> base_, most_;
};

// Polls pred every 20 ms until it holds or limit has passed (as the started programs had the
// time: see kStarvedBound); its last answer.
template <class P>
bool Within(std::chrono::seconds limit, P pred) {
  const auto start = std::chrono::steady_clock::now();
  Starved starved;
  for (auto end = start + limit;;) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      end = start + std::min<std::chrono::nanoseconds>(limit + starved.Lost(), limit * kStarvedBound);
      if (now >= end) return pred();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts args (args[0] looked up on PATH) with standard input from /dev/null and standard output
// and error truncated into dir/out and dir/err, in this process's environment plus env. The
// child's pid, or 0 when it could not be started.
inline pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& dir,
                   const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 0;
  Watched(pid);
  return pid;
}

// Waits up to limit (as Within measures it) for the child pid to end and reaps it (pid then 0):
// its exit status, or -1 when it did not end within limit or not by exiting.
inline int WaitExit(pid_t& pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  int status = -1;
  Within(limit, [&] {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
    pid = 0;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
  });
  return status;
}

// The fake agents' starts that their report (the file KS_FAKE_AGENT_REPORT names) holds, by pid:
// the executable each was started as ("" while its report names none yet).
inline std::map<int, std::string> AgentStarts(const std::filesystem::path& report) {
  std::map<int, std::string> out;
  std::istringstream in(Read(report));
  int pid = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("start ", 0) == 0) {
      pid = std::stoi(line.substr(6));
      out.emplace(pid, "");
    } else if (line.rfind("arg ", 0) == 0 && pid && out[pid].empty()) {
      out[pid] = line.substr(4);
    }
  }
  return out;
}

// Whether the process runs (a zombie does not).
inline bool Alive(int pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

// The options that turn off every discovery driver of the executable (those its
// -all-known-drivers lists), for the runs that do not test discovery: a run must not look at the
// database servers that the machine it runs on happens to have. Asked once per test program;
// dir takes the listing's output.
inline const std::vector<std::string>& NoDiscovery(const std::string& exe, const std::filesystem::path& dir) {
  static const std::vector<std::string> options = [&] {
    pid_t pid = Spawn({exe, "-all-known-drivers"}, dir);
    if (pid == 0 || WaitExit(pid, std::chrono::seconds(60)) != 0) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      throw std::runtime_error(exe + " -all-known-drivers failed: " + Read(dir / "err"));
    }
    std::vector<std::string> out;
    std::istringstream in(Read(dir / "out"));
    for (std::string name; std::getline(in, name);) {
      if (!name.empty()) out.push_back("-use-drv-" + name + "=false");
    }
    if (out.empty()) throw std::runtime_error(exe + " -all-known-drivers listed no driver");
    return out;
  }();
  return options;
}

}  // namespace ks::app::e2e
