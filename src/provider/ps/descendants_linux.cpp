#include "provider/ps/descendants_linux.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/panic.h"
#include "log/log.h"
#include "provider/ps/os_process.h"

namespace ks::provider::ps::platform::descendants {

namespace {

// How often the tree is read while orphans are kept.
constexpr core::Duration kLookEvery = std::chrono::seconds(10);

// A process by its pid and its start time (clock ticks since boot): a pid used again is another.
using Key = std::pair<pid_t, uint64_t>;

// Sends SIGKILL to pid only while it is the process read with that start time: a pid that its
// parent reaped since the tree was read may already name another process. The pidfd holds the
// process the check looked at.
void killIfSame(pid_t pid, uint64_t start) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // gone (or no pidfds: then nothing is sent rather than a guess)
  ProcStat now;
  if (ReadProcStat(pid, now) && now.start == start) syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  close(fd);
}

// Every process the system lists, by pid.
std::map<pid_t, ProcStat> readAll() {
  std::map<pid_t, ProcStat> all;
  auto [pids, err] = ListPids();
  for (int pid : pids) {
    ProcStat s;
    if (ReadProcStat(pid, s)) all.emplace(pid, s);
  }
  return all;
}

class keeper {
 public:
  void Keep() {
    std::lock_guard<std::mutex> lock(mu_);
    if (on_) return;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      log::Warnf("cannot keep the descendants of agents: prctl: %s", std::strerror(errno));
      return;
    }
    on_ = true;
    self_ = getpid();
  }

  void Started(pid_t leader) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!on_) return;
    ProcStat s;
    leaders_[leader].start = ReadProcStat(leader, s) ? s.start : 0;
  }

  void Look() {
    std::lock_guard<std::mutex> lock(mu_);
    if (on_) look(readAll(), 0);
  }

  void Ended(pid_t leader) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!on_ || !leaders_.count(leader)) return;
    // A descendant may fork while it is being killed: read and kill again until none is left.
    std::set<pid_t> roots;   // the orphans killed, to reap
    std::set<pid_t> killed;  // and what was below them, which comes here as they end
    for (int round = 0; round < 8; ++round) {
      const std::map<pid_t, ProcStat> all = readAll();
      look(all, leader);
      std::vector<Key> doomed;
      for (const auto& [pid, s] : all) {
        if (pid == leader || s.state == 'Z') continue;
        const auto owner = ownerOf(all, pid);
        if (!owner) continue;
        const bool ours = owner->first == leader ||
                          (owner->second && onlyCandidate(*owner->second, leader));
        if (!ours) continue;
        doomed.push_back({pid, s.start});
        if (s.ppid == self_) roots.insert(pid);
      }
      if (doomed.empty()) break;
      for (const auto& [pid, start] : doomed) {
        killIfSame(pid, start);
        killed.insert(pid);
      }
    }
    leaders_.erase(leader);
    for (auto* kept : {&orphans_, &inherited_}) {
      for (auto it = kept->begin(); it != kept->end();) {
        it->second.erase(leader);
        it = it->second.empty() ? kept->erase(it) : std::next(it);
      }
    }
    lock.unlock();
    for (pid_t pid : roots) reap(pid, std::chrono::seconds(2));
    for (const auto& [pid, s] : readAll()) {
      if (s.ppid == self_ && s.state == 'Z' && killed.count(pid)) reap(pid, core::Duration::zero());
    }
  }

 private:
  // Under mu_: each process below a started process is told to it; each orphan (a child of this
  // process that is not a started one) gets its candidates once. At the end of a started process
  // (ended), an orphan first seen now came with that end: the kernel reparents the children of a
  // process as it ends.
  void look(const std::map<pid_t, ProcStat>& all, pid_t ended) {
    for (auto& [leader, l] : leaders_) l.known.clear();
    std::set<Key> alive;
    for (const auto& [pid, s] : all) {
      alive.insert({pid, s.start});
      const std::optional<pid_t> top = leaderAbove(all, pid);
      if (top && *top != pid) leaders_[*top].known.insert({pid, s.start});
    }
    for (auto it = seen_.begin(); it != seen_.end();) it = alive.count(it->first) ? std::next(it) : seen_.erase(it);
    for (const auto& [leader, l] : leaders_) {
      for (const Key& k : l.known) seen_[k] = leader;
    }
    for (auto it = orphans_.begin(); it != orphans_.end();) it = alive.count(it->first) ? std::next(it) : orphans_.erase(it);
    for (auto it = inherited_.begin(); it != inherited_.end();) {
      it = alive.count(it->first) ? std::next(it) : inherited_.erase(it);
    }
    std::vector<pid_t> zombies;
    for (const auto& [pid, s] : all) {
      if (s.ppid != self_ || leaders_.count(pid)) continue;
      const Key k{pid, s.start};
      if (!orphans_.count(k)) {
        std::set<pid_t> candidates;
        if (auto was = seen_.find(k); was != seen_.end() && leaders_.count(was->second)) {
          candidates.insert(was->second);
        } else if (auto from = inherited_.find(k); from != inherited_.end()) {
          candidates = from->second;  // below an orphan that ended
        } else if (ended != 0 && leaders_[ended].start <= s.start) {
          candidates.insert(ended);
        } else {
          for (const auto& [leader, l] : leaders_) {
            if (l.start <= s.start) candidates.insert(leader);
          }
        }
        if (candidates.empty()) continue;  // not of a started process: left alone
        orphans_.emplace(k, std::move(candidates));
      }
      if (s.state == 'Z') zombies.push_back(pid);
    }
    // What is below an orphan is of the same candidates, should the orphan end before it.
    for (const auto& [pid, s] : all) {
      if (s.ppid == self_) continue;
      const auto owner = ownerOf(all, pid);
      if (owner && owner->second) inherited_[{pid, s.start}] = *owner->second;
    }
    for (pid_t pid : zombies) reap(pid, std::chrono::seconds(0));
    scheduleLook();
  }

  // The started process that pid is (or is below), following parents; none for a process outside
  // every started one's tree (an orphan's included).
  std::optional<pid_t> leaderAbove(const std::map<pid_t, ProcStat>& all, pid_t pid) const {
    for (int depth = 0; depth < 4096 && pid > 1 && pid != self_; ++depth) {
      if (leaders_.count(pid)) return pid;
      auto it = all.find(pid);
      if (it == all.end()) return std::nullopt;
      pid = it->second.ppid;
    }
    return std::nullopt;
  }

  // Whom pid belongs to: a started process (second empty), or the orphan root it is below (first
  // the root, second its candidates).
  std::optional<std::pair<pid_t, const std::set<pid_t>*>> ownerOf(const std::map<pid_t, ProcStat>& all, pid_t pid) const {
    if (std::optional<pid_t> top = leaderAbove(all, pid)) return std::make_pair(*top, nullptr);
    for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
      auto it = all.find(pid);
      if (it == all.end()) return std::nullopt;
      if (it->second.ppid == self_) {
        auto o = orphans_.find({pid, it->second.start});
        if (o == orphans_.end()) return std::nullopt;
        return std::make_pair(pid, &o->second);
      }
      pid = it->second.ppid;
    }
    return std::nullopt;
  }

  bool onlyCandidate(const std::set<pid_t>& candidates, pid_t leader) const {
    return candidates.size() == 1 && *candidates.begin() == leader;
  }

  // Reaps the orphan pid (never another process: by its pid alone), waiting up to d for its end.
  static void reap(pid_t pid, core::Duration d) {
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      siginfo_t info{};
      const int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || info.si_pid == pid || std::chrono::steady_clock::now() >= end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Under mu_: while orphans are kept, the tree is read again every few seconds, so that their
  // ends are reaped and their candidates stay few.
  void scheduleLook() {
    if (orphans_.empty() || lookSet_) return;
    lookSet_ = true;
    core::SystemClock().Schedule(kLookEvery, [this] {
      core::Spawn([this] {
        {
          std::lock_guard<std::mutex> lock(mu_);
          lookSet_ = false;
        }
        Look();
      }).detach();
    });
  }

  struct Leader {
    uint64_t start = 0;
    std::set<Key> known;  // below it at the last look
  };

  std::mutex mu_;
  bool on_ = false;
  bool lookSet_ = false;
  pid_t self_ = 0;
  std::map<pid_t, Leader> leaders_;
  std::map<Key, pid_t> seen_;                // each process last seen below a started one
  std::map<Key, std::set<pid_t>> orphans_;   // each orphan root and its candidates
  std::map<Key, std::set<pid_t>> inherited_; // each process below an orphan root: its candidates
};

keeper& theKeeper() {
  static keeper* const k = new keeper;  // never destroyed: a scheduled look may still come
  return *k;
}

}  // namespace

void Keep() { theKeeper().Keep(); }
void Started(pid_t leader) { theKeeper().Started(leader); }
void Look() { theKeeper().Look(); }
void Ended(pid_t leader) { theKeeper().Ended(leader); }

}  // namespace ks::provider::ps::platform::descendants
