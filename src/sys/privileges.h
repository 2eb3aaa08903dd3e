// Elevation and debug privilege: whether the current process runs as an elevated administrator
// and holds the debug privilege, evaluated once per process.
//
// On Windows: membership of the built-in Administrators group through the effective token (the
// linked token makes an unelevated administrator), and "SeDebugPrivilege" enabled in the own
// token. On Linux: effective uid 0, and CAP_SYS_PTRACE in the effective set, raised from the
// permitted set when it is only permitted. Linux capabilities belong to a thread: the raised
// capability holds for the thread that asked first and for the threads it starts afterwards, so
// the first question is asked on the main thread before other threads start.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "w32/types.h"

namespace ks::sys {

// A bit set: 1 and 2 an elevated administrator (the same test), 4 the debug privilege; other bits
// are ignored.
using Privilege = uint8_t;
inline constexpr Privilege kPrivilegeElevatedAdmin = 1;
inline constexpr Privilege kPrivilegeAdmin = 2;
inline constexpr Privilege kPrivilegeDebug = 4;

// Whether the process has every asked privilege. 0 is true at once. The administrator test runs at
// the first non-zero question, the privilege attempt at the first question with bit 4; each once
// per process, with its log line, under one lock that later callers wait on.
bool CurrentProcessHasPrivileges(Privilege asked);

namespace internal {

// The administrator test's verdict.
enum adminType : uint8_t { kNotAdmin = 0, kUnelevatedAdmin = 1, kElevatedAdmin = 2 };

// The platform's two evaluations.
struct PrivilegeProbe {
  std::function<adminType()> isAdmin;
  // True when the debug privilege is held afterwards.
  std::function<bool()> tryToGetSeDebugPrivilege;
};

// The cached evaluation behind CurrentProcessHasPrivileges.
class PrivilegeState {
 public:
  bool Has(Privilege asked, const PrivilegeProbe& probe);

 private:
  enum : uint8_t { kEvaluated = 1, kUnelevated = 2, kElevated = 4, kDebugUntried = 8, kDebugHeld = 16 };
  std::mutex mu_;
  uint8_t elevationBitflag_ = 0;
};

// One log line: DEBUG when debug, else INFO.
using PrivilegeLogFn = std::function<void(bool debug, const std::string& message)>;
// Writes the line through the log package.
void LogPrivilegeLine(bool debug, const std::string& message);

// The Windows calls the administrator test and the privilege attempt make.
struct TokenApi {
  std::function<w32::HANDLE()> GetCurrentProcess;
  std::function<bool(w32::HANDLE, uint32_t, w32::HANDLE*)> OpenProcessToken;
  std::function<bool(w32::HANDLE)> CloseHandle;
  std::function<w32::TokenInformation(w32::HANDLE, w32::TokenInformationClass)> GetTokenInformation;
  std::function<w32::SID(w32::WellKnownSidType)> CreateWellKnownSid;
  std::function<bool(w32::HANDLE, const w32::SID&)> CheckTokenMembership;
  std::function<w32::RegNumber(w32::HKEY, const std::string&, const std::string&)> RegGetUint32;
  std::function<bool(const std::string&, const std::string&, w32::LUID*)> LookupPrivilegeValue;
  std::function<bool(w32::HANDLE, bool, const w32::TOKEN_PRIVILEGES&)> AdjustTokenPrivileges;
};

bool isUacEnabled(const TokenApi& api);
adminType isAdmin(const TokenApi& api, const PrivilegeLogFn& log);
bool tryToGetSeDebugPrivilege(const TokenApi& api, const PrivilegeLogFn& log);

}  // namespace internal

// The platform's half (privileges_windows.cpp, privileges_linux.cpp).
namespace platform {
internal::adminType IsAdmin();
bool TryToGetSeDebugPrivilege();
}  // namespace platform

}  // namespace ks::sys
