// The descendants of the started processes on Linux. A started process leads a process group of
// its own, which its end kills (os_process_linux.cpp); a descendant that leaves the group
// (setsid, setpgid) is ended here instead. Once Keep has run, this process is a child subreaper: a
// descendant whose parent ends is reparented to it rather than to init, so every such orphan is a
// child of this process, and it and what is below it are all that is read here: what else runs on
// the host costs nothing.
//
// Which start an orphan came from is known, not guessed: every start gets an environment variable
// of its own (kMarkVariable: this process's random secret and the start's number), which its
// descendants inherit and /proc/<pid>/environ shows. Only this process and the started processes
// with their descendants hold the secret (and root, who may read any environment), so no other
// process carries a mark of it unless a descendant of a start hands its own on. A process that
// clears or rewrites its environment loses its mark and is left alone; what is below a marked
// orphan descends from its start by the process tree alone. So an orphan is ended when the start
// its mark names ends, or, when that start has already ended, at the next look (at the end of any
// start, at the end of any child, and every 10 s while starts run or other children are here); an
// orphan without a mark of this process (a child of whatever ran before this program replaced it,
// or a descendant that cleared its environment) is left alone and logged once, when its
// environment has been read (a process that is ending, or between the halves of an exec, shows an
// empty one: it is read again at the next look). A child of this process that is not a started one
// is reaped here when it ends, as init would reap it: from Keep on, every end of a child (SIGCHLD,
// through the signal thread of provider/sys/signals.h) brings a look a moment later, and Keep looks
// at once at what ended before. Each is reaped by its own pid, never a started one, whose end its
// own wait takes, so no other wait loses a status; this program starts no process other than
// through StartProcess.
//
// Children are read from /proc/<pid>/task/<tid>/children; a kernel without them
// (CONFIG_PROC_CHILDREN) makes every look read the whole process table instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::provider::ps::platform {

// What /proc/<pid>/stat says of a process: its state ('Z' for a zombie), its parent and its start
// (clock ticks since boot: a pid used again is another start). Read by os_process_linux.cpp's
// readers of /proc; false when it cannot be read.
struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
  uint64_t start = 0;
};
bool ReadProcStat(pid_t pid, ProcStat& out);

// A process read through one descriptor of its /proc directory: everything read through it is of
// that process, even when its pid has passed to another since (reads then fail).
class ProcDir {
 public:
  explicit ProcDir(pid_t pid);
  ~ProcDir();
  ProcDir(const ProcDir&) = delete;
  ProcDir& operator=(const ProcDir&) = delete;
  // False when the process could not be opened (it has ended) or read.
  bool Stat(ProcStat& out) const;
  // The value of the environment variable name as the process's environment block shows it
  // (the one it was started with); none when it has no such variable, when its value is longer
  // than longest bytes, or when it cannot be read (a zombie's cannot). What is held while the
  // block is read is bounded by longest, not by the block. unread (when given) tells a block that
  // told nothing: one read whole that held nothing (a process started without an environment, one
  // that is ending, or one between the halves of an exec, whose new block is not in place yet: for
  // a moment, it shows none), or one that could not be read.
  std::optional<std::string> Env(std::string_view name, size_t longest, bool* unread = nullptr) const;
  // The children of every thread of the process; none when the kernel does not list children.
  std::optional<std::vector<pid_t>> Children() const;

 private:
  int dir_;
};

}  // namespace ks::provider::ps::platform

namespace ks::provider::ps::platform::descendants {

// The environment variable that marks a start and its descendants.
inline constexpr std::string_view kMarkVariable = "__KS_START";

// Makes this process a child subreaper and turns the keeping on; later calls do nothing.
void Keep();
// Starts a process: spawn is given the "NAME=value" text that marks this start for its environment
// ("" while the keeping is off) and returns the child's pid (0 when the start failed). It runs
// beside other starts, ends and looks (a spawn that hangs holds up none of them), and its child is
// never taken for an orphan.
pid_t Start(const std::function<pid_t(const std::string& mark)>& spawn);
// Under the leader's end, before it is reaped (its pid still names it): ends every descendant that
// carries its start's mark, with what is below those, and the orphans of starts that ended
// before, and reaps those that were children of this process.
void Ended(pid_t leader);
// After the leader was reaped (or its wait failed): its pid may name another process from now on.
void Reaped(pid_t leader);

}  // namespace ks::provider::ps::platform::descendants
