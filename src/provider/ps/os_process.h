// The platform's half of the process provider (os_process_linux.cpp, os_process_windows.cpp):
// the process object with its held handle, the process list, the description of a found process
// and the start of a child.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "provider/ps/process.h"

namespace ks::provider::ps::platform {

// A process with the handle held since it was found or started (closed with the object).
class OsProcess {
 public:
  virtual ~OsProcess() = default;
  virtual int Pid() const = 0;
  virtual bool Alive() = 0;
  // Ends (or, with the abort signal, signals) the process; ErrNoSuchProcess when it has already
  // ended. Only signals that AcceptsSignal passes come here.
  virtual core::Error Terminate(Signal sig) = 0;
  // Waits for the end; called once.
  virtual core::Result<std::shared_ptr<const ProcessState>> Wait() = 0;
  // The handle that is signalled when the process ends (a pidfd, a process handle), for the end
  // waiter; owned by this object.
  virtual uintptr_t Handle() const = 0;
};

// The end of a child as a ProcessState: an exit with its code, or (Linux) a signal; sys is the
// platform's raw state.
std::shared_ptr<const ProcessState> ExitState(uint32_t code, uint32_t sys);
std::shared_ptr<const ProcessState> SignalState(int sig, bool coreDumped, uint32_t sys);

// Whether Kill of this platform takes the signal: 9 and 15, and 6 on Linux.
bool AcceptsSignal(Signal sig);

// Opens the process of pid (> 0).
core::Result<std::unique_ptr<OsProcess>> Open(int pid);

// What a found process tells about itself.
struct Description {
  std::string exe;                   // the executable's full path
  std::vector<std::string> args;     // the arguments after the first token
  std::string startedAs;             // the first token (the name it was started as), may be ""
  int ppid = 0;
};

// Reads the description; the errors of FindProcess for an image that cannot be read or named.
core::Result<Description> Describe(OsProcess& p);

// Holds the process of pid (> 0) for reading (ListedProcess), its image's path read through the
// hold. Fails with ErrNoSuchProcess when no process has the pid, and with the errors of ImageOf
// when the image cannot be read or named (a process that ended meanwhile included).
core::Result<std::unique_ptr<ListedProcess>> Hold(int pid);

// The full path of pid's image, read without keeping anything open (Linux: the exe link, without
// the " (deleted)" of an image whose file was removed or renamed over; Windows: a handle for
// limited queries, held while the path is read). The errors of Describe for an image that
// cannot be read or named. The pid may name another process by the time it is opened.
core::Result<std::string> ImageOf(int pid);
// The name pid was started as (the first token of its command line, split as Describe splits
// it; exe is its image's path); "" when it cannot be read or the platform does not tell it
// (Windows).
std::string StartedAsOf(int pid, const std::string& exe);

// Every pid the system lists, in its order.
core::Result<std::vector<int>> ListPids();

// Starts a child; handles are the platform handles of standard input, output and error. env
// absent: the caller's environment.
core::Result<std::unique_ptr<OsProcess>> Start(const std::string& program, const std::vector<std::string>& args,
                                               const std::string& dir,
                                               const std::optional<std::vector<std::string>>& env,
                                               const std::array<uintptr_t, 3>& handles);

int Getpid();
// KeepDescendants (process.h).
void KeepDescendants();
// RunningImagePath of the process pid whose executable path is name.
std::string ImagePath(int pid, const std::string& name);
// RunsFileHere (process.h) of the process pid whose image's path is path, read now; what is read
// may be another process's once pid has ended (the caller checks that it has not).
core::Result<bool> RunsFileAt(int pid, const std::string& path);
// pathKey (process.h).
std::string PathKey(std::string_view path);
// The PPid of a started child: this process on Linux, 0 on Windows (where no PPid is filled).
int ParentOfStarted();

// The null device's name ("/dev/null", "NUL").
extern const char* const kDevNull;
// Whether c separates path elements.
bool IsPathSeparator(char c);

}  // namespace ks::provider::ps::platform
