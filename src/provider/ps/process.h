// The process provider: the program's one way of reaching other processes. It finds a process by
// pid or by the name of its executable, starts a child with exactly three standard files, and
// gives each found or started process the Process interface.
//
// A Process holds the platform's handle of the process from the moment it is found or started
// (a pidfd on Linux, a process handle on Windows): liveness, termination and waiting go through
// that handle, so a pid that the system has given to a new process is never signalled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/hook.h"
#include "provider/file/file.h"
#include "sys/env/env.h"
#include "tethra/context.h"

namespace ks::sys::ps {
class ListeningSockets;
}  // namespace ks::sys::ps

namespace ks::provider::ps {

// "no such process": the process has ended (or never was). Recognised by identity.
extern const core::Error ErrNoSuchProcess;

// A termination request: 9 (kill) and 15 (terminate) everywhere; 6 (abort) where the platform
// has it (Linux), which lets the process write its stack trace before it ends.
using Signal = int;
inline constexpr Signal kSigAbort = 6;
inline constexpr Signal kSigKill = 9;
inline constexpr Signal kSigTerm = 15;

// How FindProcsByName compares names: 0 and 1 compare base names, any other value whole paths.
using MatchType = int;

// 0: the process that was started, not a daemonised copy; the only stage there is.
using DaemonStage = int;

// The end of a child.
class ProcessState {
 public:
  virtual ~ProcessState() = default;
  // It ended by exiting (not by a signal).
  virtual bool Exited() const = 0;
  // "exit status N", or on Linux "signal: terminated" and the like.
  virtual std::string String() const = 0;
  // It exited with status 0.
  virtual bool Success() const = 0;
  // The exit code (Windows) or the wait status (Linux: the code << 8, or the signal number).
  virtual uint32_t Sys() const = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  // A started child: the argument list it was given. A found process: the executable's full path
  // followed by the arguments after the first of its command line (the path alone when that
  // cannot be read).
  virtual const std::vector<std::string>& Args() const = 0;
  // The last element of Name.
  virtual std::string BaseName() const = 0;
  // True while the process runs.
  virtual bool IsAlive() = 0;
  // Signals 9 and 15 end the process (on Windows at once, with exit code 1; on Linux by that
  // signal); on Linux 6 delivers the abort signal, which the process may handle. ErrNoSuchProcess
  // when it has ended; the system's failure (access denied) otherwise; "unknown signal %d" for
  // any other signal (6 on Windows), which ends nothing.
  virtual core::Error Kill(Signal sig) = 0;
  // The executable's path: the program given to StartProcess, or the image's full path.
  virtual const std::string& Name() const = 0;
  // The parent pid where the platform tells it (Linux); 0 on Windows.
  virtual int PPid() const = 0;
  virtual int Pid() const = 0;
  // The digest of the executable file (read through the file provider's SumFile), made with a
  // hash of the given kind. The last digest is kept for its kind: asking again with that kind
  // reads nothing; another kind replaces it. A failed read keeps nothing.
  virtual core::Result<std::vector<uint8_t>> Sum(core::Hasher::Kind kind) = 0;
  // The listening TCP addresses in the text form of Bindings, "" when none: those of the tables of
  // the families asked for (1 IPv4, 2 IPv6, 3 both).
  virtual std::string TCPBindings(int families) = 0;
  // Waits until the process ends (a found process that is not a child cannot be waited for:
  // "waitid: no child processes" on Linux). The first result is kept and every later call returns
  // it at once; concurrent calls wait once between them.
  virtual core::Result<std::shared_ptr<const ProcessState>> Wait() = 0;
  // The first argument, ":" and the pid.
  virtual std::string String() const = 0;
  // Calls fn once, on a thread of the end waiter (end_waiter.h), when the process has ended
  // (at once there when it already has); a child is not collected by this: Wait does that, and
  // no longer waits then. fn must not block. Watching costs no thread of its own. An error when
  // the process cannot be watched; fn is never called then.
  virtual core::Error OnEnd(std::function<void()> fn) = 0;
};

// The start attributes.
struct ProcAttr {
  // The child's working directory; "" for the caller's.
  std::string Dir;
  // The child's whole environment; none: it inherits the caller's.
  std::shared_ptr<env::Environ> Env;
  // Standard input, output and error, in that order. Missing places (and empty pointers) are
  // the null device; more than three fail.
  std::vector<std::shared_ptr<file::File>> Files;
};

struct DaemonAttr {
  std::string ProgramName;
  bool CaptureOutput = false;
  std::vector<std::shared_ptr<file::File>> Files;
};

// What a daemonising start would hand back: readers of the captured standard output and error.
struct Daemonized {
  std::shared_ptr<file::File> Stdout;
  std::shared_ptr<file::File> Stderr;
};

// The process of a running pid. Fails for pid 0 or below ("invalid pid %d"), with
// ErrNoSuchProcess when no process has the pid, with the system's error when it cannot be opened
// (access denied), "could not open handle for pid %d" when its image cannot be read, and "could
// not find name for pid %d" when its image has no path (Linux kernel threads).
extern core::Hook<core::Result<std::shared_ptr<Process>>(int pid)> FindProcess;
// Every running process, in pid order, whose normalised base name (match types 0 and 1) or whose
// whole path in pathKey's form (other match types) is among the names in that form. A process matches by its executable and by
// the name it was started as (the first argument), since servers often run through symbolic
// links; with whole paths that name counts only when it is a wanted path that links to the image
// the process runs (a process that merely calls itself by a wanted path is not taken for it).
// Only processes whose image's path makes them candidates are opened. Processes that cannot be
// opened or named are left out. Fails only when the process list cannot be read ("cannot get
// process data: EnumProcesses Failed").
extern core::Hook<core::Result<std::vector<std::shared_ptr<Process>>>(MatchType, const std::vector<std::string>&)>
    FindProcsByName;
// A process of a listing held for reading only (no signals, no waiting): on Linux by its /proc
// directory, whose entries cannot be read once the process has ended, so everything read through
// the object is this process's even when its pid has passed to another; on Windows by a process
// handle, which keeps the pid from passing. The handle is closed with the object.
class ListedProcess {
 public:
  virtual ~ListedProcess() = default;
  virtual int Pid() const = 0;
  // The executable's full path, read when the process was held.
  virtual const std::string& Name() const = 0;
  // The last element of Name.
  std::string BaseName() const;
  // As Process::Args, read when first asked.
  virtual const std::vector<std::string>& Args() = 0;
  // The name it was started as (the first token of its command line), read with Args; "" when
  // the platform does not tell it (Windows).
  virtual const std::string& StartedAs() = 0;
  // As Process::PPid, read when first asked; 0 when it cannot be read.
  virtual int PPid() = 0;
  // The listening TCP addresses among its sockets, from the reading of the host's sockets, in the
  // text form of Bindings ("" when none), for the families asked for (1 IPv4, 2 IPv6, 3 both).
  virtual std::string TCPBindings(ks::sys::ps::ListeningSockets& sockets, int families) = 0;
};

// The wanted names of one look-up by name (process.cpp).
class wantedNames;

// The names of every running process at one moment (each image's path; the name it was started
// as, read when a look-up first needs it), for many look-ups by name at the cost of one listing.
// FindProcsByName is one look-up in a listing of its own. One thread at a time.
//
// A listing for work that may be called off (a discovery round) watches stop: once it is raised,
// no further process is read, by Take, Find or Visit (a process under way is finished).
class ProcessNames {
 public:
  // Fails only when the process list cannot be read, as FindProcsByName does.
  static core::Result<std::shared_ptr<ProcessNames>> Take(tethra::ContextPtr stop = nullptr);
  // As FindProcsByName, by the names the processes had when listed: a match is opened and
  // described now, and left out when it has ended or no longer matches.
  std::vector<std::shared_ptr<Process>> Find(MatchType match, const std::vector<std::string>& names);
  // As Find, one match at a time: each is opened, handed to found and let go of (unless found
  // keeps it), so that a look over thousands of matches holds one process's handle at a time.
  void FindEach(MatchType match, const std::vector<std::string>& names,
                const std::function<void(std::shared_ptr<Process>)>& found);
  // As Find, for reading only: calls visit with each match in turn, held for the length of that
  // call (one process held at a time, however many match), until visit returns false. A match
  // is held and judged again by what it tells now: left out when it has ended or no longer
  // matches. Costs less than Find: nothing is opened for signals or waiting. Ends early once the
  // listing's stop is raised.
  void Visit(MatchType match, const std::vector<std::string>& names,
             const std::function<bool(ListedProcess&)>& visit);

 private:
  ProcessNames() = default;
  struct Entry {
    int pid;
    std::string exe;
    std::optional<std::string> startedAs;
  };
  // Whether the entry matches by the names it was listed with (the name it was started as read
  // when first needed).
  static bool listedAs(const wantedNames& wanted, Entry& e);
  bool stopped() const { return stop_ && stop_->Done(); }
  std::vector<Entry> entries_;
  tethra::ContextPtr stop_;
};

// Starts program (no search of PATH) with the argument list, in attr's directory and environment,
// with attr's files as its only open files; under the fork lock. The child leads a group of its
// own (Linux: a process group; Windows: a job): Kill reaches the whole group, and the group ends
// when Wait sees the child end, however it ended (what it left running is killed then).
extern core::Hook<core::Result<std::shared_ptr<Process>>(const std::string& program,
                                                         const std::vector<std::string>& args, const ProcAttr& attr)>
    StartProcess;
extern core::Hook<int()> Getpid;
// From now on every descendant of a process that StartProcess starts ends with it, also one that
// left its group (Linux: each start's environment gets a variable of its own, "__KS_START", which
// its descendants inherit, and this process becomes a child subreaper: an orphan reparented to it
// that carries a start's mark is ended with that start, one without is left alone, and each is
// reaped when it ends: provider/ps/descendants_linux.h; Windows: the job object does it already,
// nothing changes). Called once by the program, before its first start; its children other than
// the started ones are the only processes it reaps besides those.
void KeepDescendants();
extern core::Hook<DaemonStage()> Stage;
// Daemonising is not available: panics with "POSIX func called on Windows". Start-up runs in the
// foreground and never calls it.
extern core::Hook<core::Result<Daemonized>(const DaemonAttr&)> MakeDaemon;

// The path through which the image that p runs can be read: on Linux /proc/PID/exe, which names
// the program the process runs even after its file on disk was replaced or removed; on Windows
// the image's path, which the system keeps from being overwritten while the image runs.
std::string RunningImagePath(const Process& p);

// Whether p runs the file that its image's path (Name) names for this process, and not another
// that shows the same path from a view of the files of its own (a container's mount namespace):
// on Linux when p shares this process's mount namespace, when its executable is the file at that
// path here (the same device and inode), or when its executable was deleted from the directory
// that the path's directory is here through that directory's own mount (an earlier release of
// that file, not a file that was mounted over the path: told by the mount the file was reached
// through where the system tells it, else by the file's device and the mounts of p's view); on
// Windows always (every process sees one set of files). True for a process that has ended
// meanwhile (nothing of it is left to tell); an error when what decides cannot be read.
core::Result<bool> RunsFileHere(Process& p);

// Name normalisation of FindProcsByName, for wanted names and found paths alike: lower case (ASCII
// letters), a final ".exe" dropped, "\" made "/", and a leading drive letter with its colon
// dropped when a "/" follows.
std::string normalizeName(std::string_view name);

// The form in which FindProcsByName compares whole paths (match types other than 0 and 1), for
// wanted names and found paths alike: on Linux the path itself (paths are case-sensitive and "\"
// is an ordinary character there); on Windows normalizeName's.
std::string pathKey(std::string_view path);

// The last element of a path: after the last separator ("/" on Linux, "/" and "\" on Windows),
// final separators ignored; "." for an empty path, the separator for a path of separators only.
std::string baseName(std::string_view path);

}  // namespace ks::provider::ps
