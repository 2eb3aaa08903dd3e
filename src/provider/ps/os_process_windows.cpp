// Processes on Windows through the w32 bindings: a process handle per process for liveness,
// termination and waiting, the image path and the command line read from the process's memory,
// and CreateProcessW with only the three standard handles inherited.
#include <string>

#include "core/fmt.h"
#include "provider/ps/cmdline.h"
#include "provider/ps/os_process.h"
#include "sys/ps/bindings.h"
#include "w32/binding.h"
#include "w32/cmdline.h"
#include "w32/w32.h"

namespace ks::provider::ps::platform {

const char* const kDevNull = "NUL";

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

int Getpid() { return static_cast<int>(w32::GetCurrentProcessId()); }

int ParentOfStarted() { return 0; }

// A started process's job object ends every descendant with it already.
void KeepDescendants() {}

// TerminateProcess ends a process at once; there is no abort request to send.
bool AcceptsSignal(Signal sig) { return sig == kSigKill || sig == kSigTerm; }

std::string ImagePath(int, const std::string& name) { return name; }

// No mount namespaces: a path names the same file for every process of the host.
core::Result<bool> RunsFileAt(int, const std::string&) { return {true, {}}; }

// Names are compared as the file system compares them: whatever the case, "\\" or "/".
std::string PathKey(std::string_view path) { return normalizeName(path); }

namespace {

// The exit code of a terminated process: never 0, so that a killed process does not read as a
// success.
constexpr uint32_t kKilledExitCode = 1;

core::Error systemError(const char* op, uint32_t code) {
  return core::Errorf("%s: %s", op, w32::SystemErrorText(code));
}

// A started child runs in a job of its own (kill on close): what it starts is in the job too, and
// the job ends with it, when it is terminated, when it ends by itself, and at the latest when the
// job's handle is closed (the object's end, or this process's).
class windowsProcess final : public OsProcess {
 public:
  windowsProcess(int pid, w32::HANDLE h, w32::HANDLE job = 0) : pid_(pid), h_(h), job_(job) {}
  ~windowsProcess() override {
    w32::CloseHandle(h_);
    if (job_ != 0) w32::CloseHandle(job_);
  }

  int Pid() const override { return pid_; }
  uintptr_t Handle() const override { return h_; }

  bool Alive() override { return w32::WaitForSingleObject(h_, 0) == w32::kWaitTimeout; }

  core::Error Terminate(Signal) override {
    if (w32::WaitForSingleObject(h_, 0) == w32::kWaitObject0) {
      if (job_ != 0) w32::TerminateJobObject(job_, kKilledExitCode);  // what it left running
      return ErrNoSuchProcess;
    }
    if (job_ != 0 && w32::TerminateJobObject(job_, kKilledExitCode)) return {};
    const uint32_t status = w32::TerminateProcessStatus(h_, kKilledExitCode);
    if (status == 0) return {};
    // Terminating a process that ended meanwhile is refused.
    if (w32::WaitForSingleObject(h_, 0) == w32::kWaitObject0) return ErrNoSuchProcess;
    return systemError("TerminateProcess", status);
  }

  core::Result<std::shared_ptr<const ProcessState>> Wait() override {
    if (w32::WaitForSingleObject(h_, w32::kInfinite) != w32::kWaitObject0) {
      return {nullptr, core::Error::New("wait: WaitForSingleObject failed")};
    }
    if (job_ != 0) w32::TerminateJobObject(job_, kKilledExitCode);
    uint32_t code = 0;
    if (!w32::GetExitCodeProcess(h_, &code)) return {nullptr, core::Error::New("wait: GetExitCodeProcess failed")};
    return {ExitState(code, code), {}};
  }

 private:
  int pid_;
  w32::HANDLE h_;
  w32::HANDLE job_;  // 0: not in a job of its own
};

}  // namespace

core::Result<std::unique_ptr<OsProcess>> Open(int pid) {
  constexpr uint32_t kWait = w32::kSynchronize | w32::kProcessQueryLimitedInformation;
  w32::Opened o = w32::OpenProcess(kWait | w32::kProcessTerminate, false, static_cast<uint32_t>(pid));
  // A process this user may watch but not end is still found; ending it then fails as denied.
  if (!o.ok && o.error == w32::kErrorAccessDenied) o = w32::OpenProcess(kWait, false, static_cast<uint32_t>(pid));
  if (!o.ok) {
    if (o.error == w32::kErrorInvalidParameter) return {nullptr, ErrNoSuchProcess};
    return {nullptr, systemError("OpenProcess", o.error)};
  }
  // A process that has ended lives on while any handle to it is open; it is gone all the same.
  if (w32::WaitForSingleObject(o.handle, 0) == w32::kWaitObject0) {
    w32::CloseHandle(o.handle);
    return {nullptr, ErrNoSuchProcess};
  }
  return {std::make_unique<windowsProcess>(pid, o.handle), {}};
}

core::Result<Description> Describe(OsProcess& os) {
  const int pid = os.Pid();
  w32::Opened o = w32::OpenProcess(w32::kProcessQueryInformationAndVmRead, false, static_cast<uint32_t>(pid));
  if (!o.ok) return {{}, core::Errorf("could not open handle for pid %d", pid)};
  Description d;
  d.exe = w32::QueryFullProcessImageName(o.handle, 0);
  if (d.exe.empty()) {
    w32::CloseHandle(o.handle);
    return {{}, core::Errorf("could not find name for pid %d", pid)};
  }
  const w32::HANDLE h = o.handle;
  std::optional<std::vector<std::string>> args = getCmdlineArgsWith(
      [h](uintptr_t cls, uintptr_t size) { return w32::NtQueryInformationProcess(h, cls, size); },
      [h](uintptr_t address, uintptr_t size) { return w32::ReadProcessMemory(h, address, size); });
  w32::CloseHandle(h);
  if (args) d.args = std::move(*args);
  return {std::move(d), {}};
}

namespace {

// A process held by its handle (which keeps its pid from passing to another), described once.
class listedProcess final : public ListedProcess {
 public:
  listedProcess(std::unique_ptr<OsProcess> os, Description d) : os_(std::move(os)), d_(std::move(d)) {
    args_.push_back(d_.exe);
    args_.insert(args_.end(), d_.args.begin(), d_.args.end());
  }

  int Pid() const override { return os_->Pid(); }
  const std::string& Name() const override { return d_.exe; }
  const std::vector<std::string>& Args() override { return args_; }
  const std::string& StartedAs() override { return d_.startedAs; }
  int PPid() override { return d_.ppid; }
  std::string TCPBindings(ks::sys::ps::ListeningSockets& sockets, int families) override {
    return sockets.Of(static_cast<uint32_t>(Pid()), BaseName(), families).String();
  }

 private:
  std::unique_ptr<OsProcess> os_;
  Description d_;
  std::vector<std::string> args_;
};

}  // namespace

core::Result<std::unique_ptr<ListedProcess>> Hold(int pid) {
  auto [os, err] = Open(pid);
  if (err) return {nullptr, err};
  auto [d, derr] = Describe(*os);
  if (derr) return {nullptr, derr};
  return {std::make_unique<listedProcess>(std::move(os), std::move(d)), {}};
}

core::Result<std::string> ImageOf(int pid) {
  w32::Opened o = w32::OpenProcess(w32::kProcessQueryLimitedInformation, false, static_cast<uint32_t>(pid));
  if (!o.ok) return {"", core::Errorf("could not open handle for pid %d", pid)};
  std::string exe = w32::QueryFullProcessImageName(o.handle, 0);
  w32::CloseHandle(o.handle);
  if (exe.empty()) return {"", core::Errorf("could not find name for pid %d", pid)};
  return {std::move(exe), {}};
}

// The command line's first token is not kept (Describe gives no started-as name here either).
std::string StartedAsOf(int, const std::string&) { return ""; }

core::Result<std::vector<int>> ListPids() {
  std::vector<uint32_t> ids(65536);
  uint32_t bytes = 0;
  if (!w32::EnumProcesses(ids, &bytes) || bytes < 4 || bytes > ids.size() * sizeof(uint32_t)) {
    return {{}, core::Error::New("EnumProcesses failed")};
  }
  std::vector<int> pids;
  for (size_t i = 0; i < bytes / sizeof(uint32_t); ++i) pids.push_back(static_cast<int>(ids[i]));
  return {std::move(pids), {}};
}

core::Result<std::unique_ptr<OsProcess>> Start(const std::string& program, const std::vector<std::string>& args,
                                               const std::string& dir,
                                               const std::optional<std::vector<std::string>>& env,
                                               const std::array<uintptr_t, 3>& handles) {
  const w32::HANDLE std3[3] = {handles[0], handles[1], handles[2]};
  // Without a job (none could be made, or the system refuses to nest it) the child still runs,
  // as processes did before jobs.
  w32::HANDLE job = w32::CreateKillOnCloseJob();
  w32::Started s = w32::CreateProcessWithStdHandles(program, w32::MakeCmdLine(args),
                                                    env ? w32::MakeEnvBlock(*env) : std::u16string(), dir, std3, job);
  if (job != 0 && !s.inJob) {
    w32::CloseHandle(job);
    job = 0;
  }
  if (s.error != 0) return {nullptr, core::Errorf("fork/exec %s: %s", program, w32::SystemErrorText(s.error))};
  return {std::make_unique<windowsProcess>(static_cast<int>(s.pid), s.process, job), {}};
}

}  // namespace ks::provider::ps::platform
