// The Windows wrappers: one system call each (two for the registry text and each TCP table),
// bound by name at first use (binding.h). They own their call's buffers, hand back typed values,
// never read the thread's last-error value, and signal failure by false, an empty result, a 0
// handle, kWaitFailed, or, for RegGetUint32 and the TCP tables, the procedure's status. Callers
// produce their own messages. Any thread may call any wrapper.
//
// Defined on Windows only. Include this header without <windows.h> in the same file: several of
// these names are macros there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "w32/types.h"

namespace ks::w32 {

// kernel32.dll

// The packed release: lowest byte major, second byte minor, upper 16 bits build.
uint32_t GetVersion();
// The own process's pseudo-handle; never closed.
HANDLE GetCurrentProcess();
Opened OpenProcess(uint32_t access, bool inherit, uint32_t pid);
// The executable's path, "" when it cannot be read. flags 0: the Win32 path form.
std::string QueryFullProcessImageName(HANDLE process, uint32_t flags);
// Exactly size bytes from the other process's address, or nothing.
std::vector<uint8_t> ReadProcessMemory(HANDLE process, uintptr_t address, uintptr_t size);
bool TerminateProcess(HANDLE process, uint32_t exitCode);
// 0 when the process was ended, else the system's error code.
uint32_t TerminateProcessStatus(HANDLE process, uint32_t exitCode);
// The exit code of an ended process (259 while it runs); false when it cannot be read.
bool GetExitCodeProcess(HANDLE process, uint32_t* code);
uint32_t GetCurrentProcessId();
// Starts application with the command line, the environment block ("k=v" texts each ended by a
// NUL, a final NUL; empty: the caller's environment) and the working directory ("": the
// caller's), with exactly the three handles as its standard input, output and error and no other
// handle inherited. The handles are not changed: inheritable copies of them live for the call.
// Call it under the fork lock, so that no other start inherits those copies. With a job (not 0)
// the process is put into it before it runs its first instruction (started suspended); Started's
// inJob tells whether that worked (a system that refuses nested jobs runs it outside).
Started CreateProcessWithStdHandles(std::string_view application, std::string_view cmdline,
                                    const std::u16string& envBlock, std::string_view dir, const HANDLE (&stdHandles)[3],
                                    HANDLE job = 0);
// A new job object whose processes all end when its last handle is closed (kill on close);
// 0 when it cannot be made. The caller closes it.
HANDLE CreateKillOnCloseJob();
// Ends every process of the job with the exit code.
bool TerminateJobObject(HANDLE job, uint32_t exitCode);
bool CloseHandle(HANDLE handle);
// kWaitObject0, kWaitAbandoned, kWaitTimeout, or kWaitFailed for anything else.
uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds);
// The index of the first of count (1 to kMaximumWaitObjects) handles that is signalled (or
// abandoned), kWaitTimeout, or kWaitFailed.
uint32_t WaitForAnyObject(const HANDLE* handles, uint32_t count, uint32_t milliseconds);
// An unnamed, unsignalled event that a wait resets as it returns; 0 when it cannot be made. The
// caller closes it.
HANDLE CreateAutoResetEvent();
bool SetEvent(HANDLE event);
// A second handle of this process to the same object with the same rights (not inheritable); 0
// on failure. The caller closes it.
HANDLE DuplicateOwnHandle(HANDLE handle);
// Locks the byte range at once or fails.
bool LockFile(HANDLE file, uint64_t offset, uint64_t length);
// Waits until the exclusive lock of the range is granted (or the call fails).
bool LockFileEx(HANDLE file, uint64_t offset, uint64_t length);
bool UnlockFile(HANDLE file, uint64_t offset, uint64_t length);

// ntdll.dll

// Exactly size bytes of the information class, or nothing.
std::vector<uint8_t> NtQueryInformationProcess(HANDLE process, uintptr_t cls, uintptr_t size);

// psapi.dll

// Fills ids (the list must not be empty); bytesReturned tells how much of it holds ids.
bool EnumProcesses(std::vector<uint32_t>& ids, uint32_t* bytesReturned);

// advapi32.dll

// A string value up to its first NUL; "" on any failure (missing, not a string, unreadable).
std::string RegGetString(HKEY key, std::string_view subkey, std::string_view value);
RegNumber RegGetUint32(HKEY key, std::string_view subkey, std::string_view value);
// True only when a token came back; the caller closes it. Panics when token is null.
bool OpenProcessToken(HANDLE process, uint32_t access, HANDLE* token);
// An empty system name means the local system. Panics when luid is null.
bool LookupPrivilegeValue(std::string_view systemName, std::string_view name, LUID* luid);
bool AdjustTokenPrivileges(HANDLE token, bool disableAll, const TOKEN_PRIVILEGES& newState);
// Classes 18 (elevation type) and 19 (linked token, which the caller closes); nothing otherwise.
TokenInformation GetTokenInformation(HANDLE token, TokenInformationClass cls);
SID CreateWellKnownSid(WellKnownSidType type);
// token 0: the calling thread's effective token.
bool CheckTokenMembership(HANDLE token, const SID& sid);

// Iphlpapi.dll

TcpTable<MIB_TCPROW2> GetTcpTable2(bool order);
TcpTable<MIB_TCP6ROW2> GetTcp6Table2(bool order);
// Fills buffer (grown as the system asks) with the IP_ADAPTER_ADDRESSES list; the status (0: done).
uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, std::vector<uint8_t>& buffer);

// crypt32.dll

// The DER encodings of the certificates in the system store of that name (ASCII: "ROOT", "CA")
// of the current user, which includes the local machine's; empty when the store cannot be
// opened. Three calls: open, enumerate, close.
std::vector<std::string> SystemStoreCertificates(std::string_view store);

}  // namespace ks::w32
