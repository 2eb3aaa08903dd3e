// Supervised processes: the host layer's processes as the supervisor sees them, with a kill that
// escalates and hands back a death signal, so that a caller can kill many processes at once and
// then wait for all of them.
//
// A supervised process is either a child the supervisor started (an agent, through
// StartProcessFunc) or a process found by pid or by executable name (the supervisor's own
// process, agents left by an earlier supervisor). All operations may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/hook.h"
#include "provider/file/file.h"
#include "provider/ps/process.h"
#include "sys/env/env.h"

namespace ks::supervisor::process {

// Raised once when a killed process is gone; never carries a value; any number of threads may
// wait on it.
using DeathSignal = core::Latch;

// The end of a child, as the host layer reports it ("exit status N").
using ProcessState = provider::ps::ProcessState;

class Process {
 public:
  virtual ~Process() = default;
  // The argument list, the program path first (at least one element).
  virtual std::vector<std::string> Args() const = 0;
  // The last element of the executable's path, extension included.
  virtual std::string BaseName() const = 0;
  // Whether the process still runs.
  virtual bool IsAlive() = 0;
  // Asks the process to terminate, forces the kill when it is still there after a delay, and
  // raises the returned signal once it is gone. Every call returns the same signal; only the
  // first sends anything. Returns at once.
  virtual DeathSignal Kill() = 0;
  // The executable's path.
  virtual std::string Name() const = 0;
  // Whether it runs the file that Name names for this supervisor (the host layer's RunsFileHere),
  // not another of the same path in a view of the files of its own (a container's); an error when
  // that cannot be told.
  virtual core::Result<bool> RunsFileHere() = 0;
  virtual int Pid() const = 0;
  // The digest of the executable file, written into the given hasher (a fresh one).
  virtual core::Result<std::vector<uint8_t>> Sum(core::Hasher& hasher) = 0;
  // Waits for a child to end. The first result is kept and given again to every later call.
  // A process that is not a child cannot be waited for (an error).
  virtual core::Result<std::shared_ptr<const ProcessState>> Wait() = 0;
  // Calls fn once, on the host layer's end waiter, when the process has ended (Wait of a child
  // then returns at once). fn must not block: it hands its work to a thread of its own. An error
  // when the process cannot be watched; fn is never called then.
  virtual core::Error OnEnd(std::function<void()> fn) = 0;
};

// Attributes of a start.
struct ProcAttr {
  // Working directory.
  std::string Dir;
  // The child's whole environment; none: it inherits the supervisor's.
  std::shared_ptr<env::Environ> Env;
  // Standard input, output and error, in that order; missing ones are the null device.
  std::vector<std::shared_ptr<provider::file::File>> Files;
};

// Starts the program at path with the argument list (the path first); the result is a child.
// The host layer's start error comes back unchanged.
extern core::Hook<core::Result<std::shared_ptr<Process>>(const std::string& path, const std::vector<std::string>& args,
                                                         const ProcAttr& attr)>
    StartProcessFunc;
// The running process of pid, not a child; pollInterval is how often it is polled while being
// killed (0: the default, 20 ms). The host layer's error comes back unchanged.
extern core::Hook<core::Result<std::shared_ptr<Process>>(int pid, core::Duration pollInterval)> FindProcessFunc;
// Calls visit with every running process whose executable matches one of the names (match kinds
// as the host layer's FindProcsByName), in its order, none a child: each is opened for the call
// only (what visit keeps stays open), so that a look over thousands of agents holds one process's
// handle at a time. The error when the process list cannot be read (nothing visited then).
using ProcessVisit = std::function<void(const std::shared_ptr<Process>&)>;
extern core::Hook<core::Error(provider::ps::MatchType kind, const std::vector<std::string>& names,
                              const ProcessVisit& visit)>
    FindProcsByNameFunc;

}  // namespace ks::supervisor::process
