// The kernel32.dll wrappers.
#include <algorithm>

#include "w32/binding.h"
#include "w32/protocol.h"
#include "w32/utf16.h"
#include "w32/w32.h"

namespace ks::w32 {

namespace {

constinit Proc<uint32_t (*)()> pGetVersion{kKernel32, "GetVersion"};
constinit Proc<HANDLE (*)()> pGetCurrentProcess{kKernel32, "GetCurrentProcess"};
constinit Proc<HANDLE (*)(uint32_t, int32_t, uint32_t)> pOpenProcess{kKernel32, "OpenProcess"};
constinit Proc<int32_t (*)(HANDLE, uint32_t)> pTerminateProcess{kKernel32, "TerminateProcess"};
constinit Proc<int32_t (*)(HANDLE)> pCloseHandle{kKernel32, "CloseHandle"};
constinit Proc<uint32_t (*)(HANDLE, uint32_t)> pWaitForSingleObject{kKernel32, "WaitForSingleObject"};
constinit Proc<int32_t (*)(HANDLE, uint32_t, char16_t*, uint32_t*)> pQueryFullProcessImageNameW{
    kKernel32, "QueryFullProcessImageNameW"};
constinit Proc<int32_t (*)(HANDLE, uintptr_t, void*, uintptr_t, uintptr_t*)> pReadProcessMemory{kKernel32,
                                                                                                "ReadProcessMemory"};
constinit Proc<int32_t (*)(HANDLE, uint32_t, uint32_t, uint32_t, uint32_t)> pLockFile{kKernel32, "LockFile"};
constinit Proc<int32_t (*)(HANDLE, uint32_t, uint32_t, uint32_t, uint32_t, Overlapped*)> pLockFileEx{kKernel32,
                                                                                                     "LockFileEx"};
constinit Proc<int32_t (*)(HANDLE, uint32_t, uint32_t, uint32_t, uint32_t)> pUnlockFile{kKernel32, "UnlockFile"};

constinit Proc<uint32_t (*)()> pGetLastError{kKernel32, "GetLastError"};
constinit Proc<int32_t (*)(HANDLE, uint32_t*)> pGetExitCodeProcess{kKernel32, "GetExitCodeProcess"};
constinit Proc<uint32_t (*)()> pGetCurrentProcessId{kKernel32, "GetCurrentProcessId"};
constinit Proc<int32_t (*)(HANDLE, HANDLE, HANDLE, HANDLE*, uint32_t, int32_t, uint32_t)> pDuplicateHandle{
    kKernel32, "DuplicateHandle"};
constinit Proc<int32_t (*)(void*, uint32_t, uint32_t, size_t*)> pInitializeProcThreadAttributeList{
    kKernel32, "InitializeProcThreadAttributeList"};
constinit Proc<int32_t (*)(void*, uint32_t, uintptr_t, void*, size_t, void*, size_t*)> pUpdateProcThreadAttribute{
    kKernel32, "UpdateProcThreadAttribute"};
constinit Proc<void (*)(void*)> pDeleteProcThreadAttributeList{kKernel32, "DeleteProcThreadAttributeList"};
constinit Proc<HANDLE (*)(void*, const char16_t*)> pCreateJobObjectW{kKernel32, "CreateJobObjectW"};
constinit Proc<int32_t (*)(HANDLE, int32_t, void*, uint32_t)> pSetInformationJobObject{kKernel32,
                                                                                       "SetInformationJobObject"};
constinit Proc<int32_t (*)(HANDLE, HANDLE)> pAssignProcessToJobObject{kKernel32, "AssignProcessToJobObject"};
constinit Proc<int32_t (*)(HANDLE, uint32_t)> pTerminateJobObject{kKernel32, "TerminateJobObject"};
constinit Proc<uint32_t (*)(HANDLE)> pResumeThread{kKernel32, "ResumeThread"};
constinit Proc<HANDLE (*)(void*, int32_t, int32_t, const char16_t*)> pCreateEventW{kKernel32, "CreateEventW"};
constinit Proc<int32_t (*)(HANDLE)> pSetEvent{kKernel32, "SetEvent"};
constinit Proc<uint32_t (*)(uint32_t, const HANDLE*, int32_t, uint32_t)> pWaitForMultipleObjects{
    kKernel32, "WaitForMultipleObjects"};

// The system's JOBOBJECT_EXTENDED_LIMIT_INFORMATION (x86-64 layout), of which only the limit
// flags are set.
struct JobExtendedLimits {
  int64_t perProcessUserTimeLimit = 0;
  int64_t perJobUserTimeLimit = 0;
  uint32_t limitFlags = 0;
  uintptr_t minimumWorkingSetSize = 0, maximumWorkingSetSize = 0;
  uint32_t activeProcessLimit = 0;
  uintptr_t affinity = 0;
  uint32_t priorityClass = 0, schedulingClass = 0;
  uint64_t ioCounters[6] = {};
  uintptr_t processMemoryLimit = 0, jobMemoryLimit = 0, peakProcessMemoryUsed = 0, peakJobMemoryUsed = 0;
};
// Checks the padding on 64-bit builds: 16 bytes of times, 8 for the flags, 16 for the working set,
// 8 for the process limit, 8 for affinity, 8 for the two classes, 48 of counters and 32 of memory
// limits make 144.
static_assert(sizeof(JobExtendedLimits) == 144 || sizeof(void*) != 8);

constexpr int32_t kJobObjectExtendedLimitInformation = 9;
constexpr uint32_t kJobObjectLimitKillOnJobClose = 0x2000;
constexpr uint32_t kCreateSuspended = 0x4;

// The system's STARTUPINFOEXW and PROCESS_INFORMATION (x86-64 layout).
struct StartupInfoEx {
  uint32_t cb = 0;
  const char16_t* lpReserved = nullptr;
  const char16_t* lpDesktop = nullptr;
  const char16_t* lpTitle = nullptr;
  uint32_t dwX = 0, dwY = 0, dwXSize = 0, dwYSize = 0, dwXCountChars = 0, dwYCountChars = 0, dwFillAttribute = 0,
           dwFlags = 0;
  uint16_t wShowWindow = 0, cbReserved2 = 0;
  uint8_t* lpReserved2 = nullptr;
  HANDLE hStdInput = 0, hStdOutput = 0, hStdError = 0;
  void* lpAttributeList = nullptr;
};
// The attribute list pointer must sit at offset 104, directly behind the plain startup record,
// which gives 112 bytes on 64-bit builds.
static_assert(sizeof(StartupInfoEx) == 112 || sizeof(void*) != 8);

struct ProcessInformation {
  HANDLE hProcess = 0;
  HANDLE hThread = 0;
  uint32_t dwProcessId = 0;
  uint32_t dwThreadId = 0;
};

// The command line parameter is not const because the system may write into it.
constinit Proc<int32_t (*)(const char16_t*, char16_t*, void*, void*, int32_t, uint32_t, void*, const char16_t*,
                           StartupInfoEx*, ProcessInformation*)>
    pCreateProcessW{kKernel32, "CreateProcessW"};

constexpr uint32_t kStartfUseStdHandles = 0x100;
constexpr uint32_t kCreateUnicodeEnvironment = 0x400;
constexpr uint32_t kExtendedStartupInfoPresent = 0x80000;
constexpr uintptr_t kProcThreadAttributeHandleList = 0x20002;
constexpr uint32_t kDuplicateSameAccess = 2;

// The last-error value of the call f makes: the reader is bound first, so that binding it cannot
// disturb the value.
template <class F>
uint32_t errorOf(F&& f) {
  auto lastError = pGetLastError();
  if (f()) return 0;
  uint32_t e = lastError();
  // A failed call that left no error value must still not return 0, which means success here.
  return e != 0 ? e : kErrorInvalidParameter;
}

}  // namespace

uint32_t GetVersion() { return pGetVersion()(); }

HANDLE GetCurrentProcess() { return pGetCurrentProcess()(); }

Opened OpenProcess(uint32_t access, bool inherit, uint32_t pid) {
  HANDLE h = 0;
  uint32_t error = errorOf([&] { return (h = pOpenProcess()(access, inherit ? 1 : 0, pid)) != 0; });
  return {h, h != 0, error};
}

uint32_t TerminateProcessStatus(HANDLE process, uint32_t exitCode) {
  return errorOf([&] { return pTerminateProcess()(process, exitCode) != 0; });
}

bool GetExitCodeProcess(HANDLE process, uint32_t* code) { return pGetExitCodeProcess()(process, code) != 0; }

uint32_t GetCurrentProcessId() { return pGetCurrentProcessId()(); }

// Returns a job whose processes the system ends when its last handle is closed, so the caller must
// keep the handle open as long as they should run. Returns 0 on failure.
HANDLE CreateKillOnCloseJob() {
  const HANDLE job = pCreateJobObjectW()(nullptr, nullptr);
  if (job == 0) return 0;
  JobExtendedLimits limits;
  limits.limitFlags = kJobObjectLimitKillOnJobClose;
  if (pSetInformationJobObject()(job, kJobObjectExtendedLimitInformation, &limits, sizeof limits) == 0) {
    // A job without the kill limit would let its processes outlive it, so it is not handed out.
    CloseHandle(job);
    return 0;
  }
  return job;
}

bool TerminateJobObject(HANDLE job, uint32_t exitCode) { return pTerminateJobObject()(job, exitCode) != 0; }

// Starts a process that inherits three standard handles and no others. It makes inheritable
// copies, names them in an attribute list, creates the process, and closes the copies again; the
// caller's own handles stay open. On success the caller owns out.process and must close it; on
// failure out.error is nonzero. A failed job assignment is not an error and shows only in
// out.inJob.
Started CreateProcessWithStdHandles(std::string_view application, std::string_view cmdline,
                                    const std::u16string& envBlock, std::string_view dir,
                                    const HANDLE (&stdHandles)[3], HANDLE job) {
  Started out;
  const HANDLE self = GetCurrentProcess();
  HANDLE copies[3] = {0, 0, 0};
  const auto closeCopies = [&] {
    for (HANDLE& c : copies) {
      if (c != 0) CloseHandle(c);
      c = 0;
    }
  };
  // Copies are made inheritable, so the caller's handles need not be. When one handle serves for
  // both output and error, its two copies still have different values.
  for (int i = 0; i < 3; ++i) {
    out.error = errorOf([&] {
      return pDuplicateHandle()(self, stdHandles[i], self, &copies[i], 0, 1, kDuplicateSameAccess) != 0;
    });
    if (out.error != 0) {
      closeCopies();
      return out;
    }
  }

  size_t size = 0;
  // This call is expected to fail; it only writes the needed size.
  pInitializeProcThreadAttributeList()(nullptr, 1, 0, &size);
  std::vector<uint8_t> list(size == 0 ? 64 : size);
  out.error = errorOf([&] { return pInitializeProcThreadAttributeList()(list.data(), 1, 0, &size) != 0; });
  if (out.error != 0) {
    closeCopies();
    return out;
  }
  // The attribute list keeps a pointer to this array rather than its contents, so the array must
  // live until the process has been created.
  HANDLE inherited[3];
  size_t n = 0;
  for (HANDLE c : copies) inherited[n++] = c;
  // Limits inheritance to these handles; others that happen to be inheritable in this process,
  // such as ones opened by another thread, stay out of the child.
  out.error = errorOf([&] {
    return pUpdateProcThreadAttribute()(list.data(), 0, kProcThreadAttributeHandleList, inherited, n * sizeof(HANDLE),
                                        nullptr, nullptr) != 0;
  });

  if (out.error == 0) {
    StartupInfoEx si;
    si.cb = sizeof si;
    si.dwFlags = kStartfUseStdHandles;
    si.hStdInput = copies[0];
    si.hStdOutput = copies[1];
    si.hStdError = copies[2];
    si.lpAttributeList = list.data();
    std::u16string app = Utf8ToUtf16(application);
    std::u16string cmd = Utf8ToUtf16(cmdline);
    std::u16string wdir = Utf8ToUtf16(dir);
    ProcessInformation pi;
    // Inheritance must be switched on for the handle list to work. An empty environment block or
    // directory is passed as null, and the child then takes this process's own.
    out.error = errorOf([&] {
      return pCreateProcessW()(app.c_str(), cmd.data(), nullptr, nullptr, 1,
                               kCreateUnicodeEnvironment | kExtendedStartupInfoPresent | (job != 0 ? kCreateSuspended : 0),
                               envBlock.empty() ? nullptr : const_cast<char16_t*>(envBlock.data()),
                               dir.empty() ? nullptr : wdir.c_str(), &si, &pi) != 0;
    });
    if (out.error == 0) {
      // The process was created suspended, so it cannot run or start children before it is in the
      // job.
      if (job != 0) {
        out.inJob = pAssignProcessToJobObject()(job, pi.hProcess) != 0;
        // Resumed even when the assignment failed, or it would stay suspended for good.
        pResumeThread()(pi.hThread);
      }
      CloseHandle(pi.hThread);
      out.process = pi.hProcess;
      out.pid = pi.dwProcessId;
    }
  }
  // Reached on success and on failure of the update or the creation; the list must be deleted
  // while its buffer still exists.
  pDeleteProcThreadAttributeList()(list.data());
  // The child has its own handles by now. A copy left open here would, for a pipe, keep the reader
  // from seeing its end.
  closeCopies();
  return out;
}

std::string QueryFullProcessImageName(HANDLE process, uint32_t flags) {
  return QueryFullProcessImageNameWith(pQueryFullProcessImageNameW(), process, flags);
}

std::vector<uint8_t> ReadProcessMemory(HANDLE process, uintptr_t address, uintptr_t size) {
  return ReadProcessMemoryWith(pReadProcessMemory(), process, address, size);
}

bool TerminateProcess(HANDLE process, uint32_t exitCode) { return pTerminateProcess()(process, exitCode) != 0; }

bool CloseHandle(HANDLE handle) { return pCloseHandle()(handle) != 0; }

// An abandoned mutex comes back as its own value here, unlike in WaitForAnyObject.
uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds) {
  return MapWaitResult(pWaitForSingleObject()(handle, milliseconds));
}

// Returns the index of a signalled handle, kWaitTimeout or kWaitFailed. An abandoned mutex counts
// as signalled: with three handles, kWaitAbandoned + 1 returns 1.
uint32_t WaitForAnyObject(const HANDLE* handles, uint32_t count, uint32_t milliseconds) {
  if (count == 0 || count > kMaximumWaitObjects) return kWaitFailed;
  const uint32_t r = pWaitForMultipleObjects()(count, handles, 0, milliseconds);
  if (r < count) return r;
  if (r == kWaitTimeout) return kWaitTimeout;
  if (r >= kWaitAbandoned && r < kWaitAbandoned + count) return r - kWaitAbandoned;
  return kWaitFailed;
}

// Starts unsignalled and unnamed; a wait that succeeds resets it, so one SetEvent releases one
// waiter.
HANDLE CreateAutoResetEvent() { return pCreateEventW()(nullptr, 0, 0, nullptr); }

bool SetEvent(HANDLE event) { return pSetEvent()(event) != 0; }

// The copy is not inheritable and belongs to the caller; 0 means failure.
HANDLE DuplicateOwnHandle(HANDLE handle) {
  const HANDLE self = pGetCurrentProcess()();
  HANDLE copy = 0;
  if (pDuplicateHandle()(self, handle, self, &copy, 0, 0, kDuplicateSameAccess) == 0) return 0;
  return copy;
}

// Fails at once when the range is held by another, where LockFileEx below waits.
bool LockFile(HANDLE file, uint64_t offset, uint64_t length) { return LockFileWith(pLockFile(), file, offset, length); }

bool LockFileEx(HANDLE file, uint64_t offset, uint64_t length) {
  return LockFileExWith(pLockFileEx(), file, offset, length);
}

// UnlockFile takes the same arguments as LockFile, so the same helper splits them. The range must
// match the locked one exactly.
bool UnlockFile(HANDLE file, uint64_t offset, uint64_t length) {
  return LockFileWith(pUnlockFile(), file, offset, length);
}

}  // namespace ks::w32
