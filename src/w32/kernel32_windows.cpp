// The kernel32.dll wrappers.
#include "w32/binding.h"
#include "w32/protocol.h"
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

}  // namespace

uint32_t GetVersion() { return pGetVersion()(); }

HANDLE GetCurrentProcess() { return pGetCurrentProcess()(); }

Opened OpenProcess(uint32_t access, bool inherit, uint32_t pid) {
  HANDLE h = pOpenProcess()(access, inherit ? 1 : 0, pid);
  return {h, h != 0};
}

std::string QueryFullProcessImageName(HANDLE process, uint32_t flags) {
  return QueryFullProcessImageNameWith(pQueryFullProcessImageNameW(), process, flags);
}

std::vector<uint8_t> ReadProcessMemory(HANDLE process, uintptr_t address, uintptr_t size) {
  return ReadProcessMemoryWith(pReadProcessMemory(), process, address, size);
}

bool TerminateProcess(HANDLE process, uint32_t exitCode) { return pTerminateProcess()(process, exitCode) != 0; }

bool CloseHandle(HANDLE handle) { return pCloseHandle()(handle) != 0; }

uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds) {
  return MapWaitResult(pWaitForSingleObject()(handle, milliseconds));
}

bool LockFile(HANDLE file, uint64_t offset, uint64_t length) { return LockFileWith(pLockFile(), file, offset, length); }

bool LockFileEx(HANDLE file, uint64_t offset, uint64_t length) {
  return LockFileExWith(pLockFileEx(), file, offset, length);
}

bool UnlockFile(HANDLE file, uint64_t offset, uint64_t length) {
  return LockFileWith(pUnlockFile(), file, offset, length);
}

}  // namespace ks::w32
