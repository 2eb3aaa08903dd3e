#include "provider/ps/descendants_linux.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/hash.h"
#include "log/log.h"
#include "provider/ps/os_process.h"
#include "provider/sys/signals.h"

namespace ks::provider::ps::platform::descendants {

namespace {

// How often the children are looked at while starts run or other children are here.
constexpr core::Duration kLookEvery = std::chrono::seconds(10);
// How soon after a child's end the children are looked at: the ends that come meanwhile (a burst
// of a helper's children) are reaped by the same look.
constexpr core::Duration kAfterEnd = std::chrono::milliseconds(100);
// How often an end looks again for what its killing left (a descendant may fork meanwhile).
constexpr int kRounds = 8;
// How long an end waits for each orphan it killed, to reap it.
constexpr auto kReapWait = std::chrono::seconds(2);

// The longest value of a mark: the secret's 32 hexadecimal digits, the separator and a start's
// number; a longer value is none of this process's.
constexpr size_t kMarkLongest = 64;
// What a child whose environment block was empty at the last look is taken for: without a mark
// for now, its block read again at the next look. (A process between the halves of its exec shows
// an empty block for a moment: the mark it carries is then found at a later look.)
constexpr uint64_t kEmptyAtLastLook = UINT64_MAX;

// The pidfd kind of waitid (not in this C library's idtype_t).
constexpr idtype_t kPPidfd = static_cast<idtype_t>(3);

// A process by its pid and its start time (clock ticks since boot): a pid used again is another.
using Key = std::pair<pid_t, uint64_t>;

// Now in the clock ticks since boot of a process's start time (/proc/PID/stat).
uint64_t bootTicks() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  static const uint64_t perSecond = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(now.tv_sec) * perSecond +
         static_cast<uint64_t>(now.tv_nsec) * perSecond / 1000000000u;
}

// Sends SIGKILL to pid only while it is the process read with that start time: a pid that its
// parent reaped since it was read may already name another process. The pidfd holds the process
// the check looked at; it is handed back (-1 when nothing was sent) for the caller to close.
int killIfSame(pid_t pid, uint64_t start) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;  // gone (or no pidfds: then nothing is sent rather than a guess)
  ProcStat now;
  if (ReadProcStat(pid, now) && now.start == start &&
      syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
    return fd;
  }
  close(fd);
  return -1;
}

// Reaps the child that the pidfd holds (never another process), waiting until end for its end.
void reapHeld(int pidfd, std::chrono::steady_clock::time_point end) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  siginfo_t info{};
  while (waitid(kPPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
  }
}

// Reaps and closes each of the held children, waiting up to d in all for their ends.
void reapAll(std::vector<int>& held, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  for (int fd : held) {
    reapHeld(fd, end);
    close(fd);
  }
  held.clear();
}

// The children of processes during one look: from each process's own children files, or, where
// the kernel has none, from one reading of the whole process table.
class childrenReader {
 public:
  explicit childrenReader(bool listed) : listed_(listed) {}
  std::vector<pid_t> Of(pid_t pid, const ProcDir& dir) {
    if (listed_) return dir.Children().value_or(std::vector<pid_t>{});
    if (!table_) {
      table_.emplace();
      for (int p : ListPids().value) {
        ProcStat s;
        if (ReadProcStat(p, s)) (*table_)[s.ppid].push_back(p);
      }
    }
    auto it = table_->find(pid);
    return it == table_->end() ? std::vector<pid_t>{} : it->second;
  }

 private:
  const bool listed_;
  std::optional<std::map<pid_t, std::vector<pid_t>>> table_;
};

class keeper {
 public:
  void Keep() {
    std::lock_guard<std::mutex> lock(mu_);
    if (on_) return;
    uint8_t secret[16];
    if (!core::RandomBytes(secret, sizeof secret)) {
      log::Warnf("cannot keep the descendants of agents: no random bytes for their mark");
      return;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      log::Warnf("cannot keep the descendants of agents: prctl: %s", std::strerror(errno));
      return;
    }
    on_ = true;
    self_ = getpid();
    secret_ = core::HexEncode(secret, sizeof secret) + "-";
    listed_ = ProcDir(self_).Children().has_value();
    if (!listed_) {
      log::Printf("this kernel lists no process's children (CONFIG_PROC_CHILDREN): the descendants of agents "
                 "are looked for in the whole process table");
    }
    // Every end of a child is looked at from now on, and what ended before is looked at now.
    provider::sys::HandleSignals([this](int) { childEnded(); }, {SIGCHLD});
    childEnded();
  }

  // The spawn runs without mu_: one that hangs (an exec from a hung network file system) holds up
  // neither the other starts nor the ends and looks. Its start is marked running first, so that a
  // look meanwhile leaves its child alone, and until its pid is known a look leaves unreaped the
  // zombies that began after it (its child may have ended already).
  pid_t Start(const std::function<pid_t(const std::string&)>& spawn) {
    std::multiset<uint64_t>::iterator spawning;
    uint64_t seq = 0;
    std::string mark;
    {
      std::lock_guard<std::mutex> lock(mu_);
      spawning = spawning_.insert(bootTicks());
      // Known as a started one all the same while the keeping is off: should it begin while the
      // process runs, its end is still its own wait's.
      if (on_) {
        seq = nextSeq_++;
        running_.insert(seq);
        mark = std::string(kMarkVariable) + "=" + secret_ + std::to_string(seq);
      }
    }
    const pid_t pid = spawn(mark);
    std::lock_guard<std::mutex> lock(mu_);
    spawning_.erase(spawning);
    if (pid > 0) {
      leaders_[pid] = seq;
      if (seq != 0) scheduleLook();
    } else if (seq != 0) {
      running_.erase(seq);
    }
    if (spawning_.empty() && zombiesLeft_) {
      zombiesLeft_ = false;
      childEnded();
    }
    return pid;
  }

  void Ended(pid_t leader) {
    uint64_t mine = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!on_) return;
      const auto l = leaders_.find(leader);
      if (l == leaders_.end() || !running_.erase(l->second)) return;
      mine = ++endsMarked_;
    }
    // Its mark now names an ended start: every look ends what carries it. The looks of one end
    // serve every end marked before they began: when many starts end at once (a removal of many,
    // the stop) the children are looked at a few times, not twice for each (a look reads the
    // children of every thread of this process).
    std::lock_guard<std::mutex> ending(endLooksMu_);
    std::unique_lock<std::mutex> lock(mu_);
    if (endsLooked_ >= mine) return;
    const uint64_t covered = endsMarked_;
    // A process that is sent SIGKILL forks no more, so looking again finds only what was forked
    // since the last look.
    std::set<Key> killed;
    std::vector<int> held;  // the killed children of this process, to reap
    for (int round = 0; round < kRounds && sweep(killed, held); ++round) {
    }
    lock.unlock();
    reapAll(held, kReapWait);
    lock.lock();
    // What was below them came here as they ended: a zombie now, reaped by this look.
    sweep(killed, held);
    endsLooked_ = covered;
    lock.unlock();
    reapAll(held, std::chrono::milliseconds(0));
  }

  void Reaped(pid_t leader) {
    std::lock_guard<std::mutex> lock(mu_);
    leaders_.erase(leader);
  }

 private:
  // Under mu_: one look at the children of this process that are not started ones. A zombie is
  // reaped; a child without a mark of this process is left alone (logged when first seen); one
  // whose start has ended is killed with everything below it, unless killed already (in killed,
  // where it is added), the pidfds of the children killed added to held. True when anything was
  // killed.
  bool sweep(std::set<Key>& killed, std::vector<int>& held) {
    childrenReader children(listed_);
    const ProcDir self(self_);
    int sent = 0;
    std::map<Key, uint64_t> marks;
    others_ = false;
    for (pid_t pid : children.Of(self_, self)) {
      if (leaders_.count(pid)) continue;
      const ProcDir dir(pid);
      ProcStat s;
      if (!dir.Stat(s) || s.ppid != self_) continue;
      // It may be the child of a spawn whose pid is not known yet: still in its exec (the mark not
      // in its block yet), or ended already (reaped once the pid is known).
      const bool mayBeSpawned = !spawning_.empty() && s.start + 1 >= *spawning_.begin();
      if (s.state == 'Z') {
        if (mayBeSpawned) {
          zombiesLeft_ = true;
          continue;
        }
        // Our child, not a started one: nothing else waits for it, and its pid is not used again
        // before it is reaped.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
        }
        continue;
      }
      others_ = true;
      const Key k{pid, s.start};
      const auto known = marks_.find(k);
      const bool seen = known != marks_.end();
      uint64_t seq = seen ? known->second : kEmptyAtLastLook;
      bool read = false;
      if (seq == kEmptyAtLastLook) {
        bool unread = false;
        seq = startOf(dir.Env(kMarkVariable, kMarkLongest, &unread));
        if (unread || (seq == 0 && mayBeSpawned)) seq = kEmptyAtLastLook;
        read = seq != kEmptyAtLastLook;
      }
      marks.emplace(k, seq);
      if (seq == 0 || seq == kEmptyAtLastLook) {
        // Told once, when its block has been read without a mark of this process: one whose
        // block tells nothing yet (it is ending, or between the halves of an exec) is not yet
        // left alone.
        if (read && log::CurrentLevel.load(std::memory_order_relaxed) >= log::kInfo) {
          auto [exe, err] = ImageOf(pid);
          log::Printf("process %d %.200q is not known to descend from an agent: left alone", pid, err ? "" : exe);
        }
        continue;
      }
      if (running_.count(seq)) continue;  // ends with its start
      std::vector<Key> doomed{k};
      below(dir, pid, children, doomed);
      // Deepest first, the child of this process last: what is below it stays in its place.
      for (size_t i = doomed.size(); i-- > 0;) {
        if (!killed.insert(doomed[i]).second) continue;
        ++sent;
        const int fd = killIfSame(doomed[i].first, doomed[i].second);
        if (fd < 0) continue;
        if (i == 0) {
          held.push_back(fd);
        } else {
          close(fd);
        }
      }
    }
    marks_ = std::move(marks);
    if (sent > 0) log::Debugf("killed %d descendants of agents that ended", sent);
    return sent > 0;
  }

  // Adds every live process below pid (whose directory is dir) to out, as the process tree shows it.
  static void below(const ProcDir& dir, pid_t pid, childrenReader& children, std::vector<Key>& out) {
    std::vector<std::pair<pid_t, pid_t>> todo;  // a child and its parent
    for (pid_t c : children.Of(pid, dir)) todo.emplace_back(c, pid);
    while (!todo.empty()) {
      const auto [child, parent] = todo.back();
      todo.pop_back();
      const ProcDir d(child);
      ProcStat s;
      // A pid that ended and passed to another process since its parent's list was read has
      // another parent.
      if (!d.Stat(s) || s.ppid != parent || s.state == 'Z') continue;
      out.emplace_back(child, s.start);
      for (pid_t c : children.Of(child, d)) todo.emplace_back(c, child);
    }
  }

  // The start a mark names, 0 for none of this process's.
  uint64_t startOf(const std::optional<std::string>& mark) const {
    if (!mark || mark->compare(0, secret_.size(), secret_) != 0) return 0;
    uint64_t seq = 0;
    const char* first = mark->data() + secret_.size();
    const char* last = mark->data() + mark->size();
    const auto [end, ec] = std::from_chars(first, last, seq);
    if (ec != std::errc() || end != last || seq >= nextSeq_) return 0;
    return seq;
  }

  // Under mu_: while starts run or other children are here, the children are looked at every few
  // seconds, so that an orphan of an ended start ends.
  void scheduleLook() {
    if (lookSet_) return;
    lookSet_ = true;
    core::SystemClock().Schedule(kLookEvery, [this] { lookNow(true); });
  }

  // A child of this process has ended (SIGCHLD, on the signal thread, which never waits here for
  // mu_): a look soon reaps it, one look for every end that comes before it starts.
  void childEnded() {
    std::lock_guard<std::mutex> lock(endMu_);
    if (endSeen_) return;
    endSeen_ = true;
    core::SystemClock().Schedule(kAfterEnd, [this] { lookNow(false); });
  }

  // On the system clock's thread, which never waits here for the lock: the look comes again soon
  // instead. periodic: the look of scheduleLook, else that of childEnded.
  void lookNow(bool periodic) {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      core::SystemClock().Schedule(std::chrono::milliseconds(100), [this, periodic] { lookNow(periodic); });
      return;
    }
    if (periodic) {
      lookSet_ = false;
    } else {
      // An end from here on may come after this look has read the children: it asks for another.
      std::lock_guard<std::mutex> ends(endMu_);
      endSeen_ = false;
    }
    std::set<Key> killed;
    std::vector<int> held;
    sweep(killed, held);
    if (!running_.empty() || others_) scheduleLook();
    lock.unlock();
    reapAll(held, std::chrono::milliseconds(0));
  }

  std::mutex endMu_;        // guards endSeen_ alone, never held while anything else is taken
  bool endSeen_ = false;    // a look for the ends of children is scheduled and has not begun
  // Held by Ended through its looks (before mu_), so that the ends marked meanwhile wait for them
  // and need none of their own.
  std::mutex endLooksMu_;
  std::mutex mu_;
  uint64_t endsMarked_ = 0;  // the ends of starts marked so far
  uint64_t endsLooked_ = 0;  // the ends marked before the last of Ended's looks began
  bool on_ = false;
  bool listed_ = false;     // the kernel lists each process's children
  bool lookSet_ = false;
  bool others_ = false;     // the last look saw a child of this process that is not a started one
  pid_t self_ = 0;
  std::string secret_;      // the marks' common part, with its separator
  uint64_t nextSeq_ = 1;
  std::multiset<uint64_t> spawning_;     // the spawns under way: when each began (clock ticks since boot)
  bool zombiesLeft_ = false;             // a look left a zombie for the spawns under way
  std::set<uint64_t> running_;           // the starts whose process has not ended
  std::map<pid_t, uint64_t> leaders_;    // each started process until it is reaped, and its start (0: begun
                                         // before the keeping)
  std::map<Key, uint64_t> marks_;        // each other child at the last look, and its start (0: none)
};

keeper& theKeeper() {
  static keeper* const k = new keeper;  // never destroyed: a scheduled look may still come
  return *k;
}

}  // namespace

void Keep() { theKeeper().Keep(); }
pid_t Start(const std::function<pid_t(const std::string&)>& spawn) { return theKeeper().Start(spawn); }
void Ended(pid_t leader) { theKeeper().Ended(leader); }
void Reaped(pid_t leader) { theKeeper().Reaped(leader); }

}  // namespace ks::provider::ps::platform::descendants
