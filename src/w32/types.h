// The value types of the Windows bindings, in portable form: handles are pointer-sized unsigned
// integers and every record is a plain value that owns its bytes. No system header is needed to
// use them, so the protocol logic beside them builds and is tested on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ks::w32 {

// A system handle (process, token, file); 0 means none. The caller owns and closes it.
using HANDLE = uintptr_t;
// A registry key handle.
using HKEY = uintptr_t;
// The predefined HKEY_LOCAL_MACHINE (named differently: the system headers make that a macro).
inline constexpr HKEY kHkeyLocalMachine = 0x80000002u;
// The pseudo-handle GetCurrentProcess returns.
inline constexpr HANDLE kCurrentProcess = ~HANDLE{0};

// A locally unique identifier of a privilege.
using LUID = uint64_t;

struct LUID_AND_ATTRIBUTES {
  LUID Luid = 0;
  uint32_t Attributes = 0;
};

struct TOKEN_PRIVILEGES {
  uint32_t PrivilegeCount = 0;
  std::vector<LUID_AND_ATTRIBUTES> Privileges;
};

// The bytes of one security identifier.
using SID = std::vector<uint8_t>;

using TokenInformationClass = uint8_t;
inline constexpr TokenInformationClass kTokenElevationType = 18;
inline constexpr TokenInformationClass kTokenLinkedToken = 19;

// 1 default, 2 full, 3 limited.
using TokenElevationTypeResult = uint32_t;

// What GetTokenInformation hands back: an elevation type, a handle, or nothing.
struct TokenInformation {
  enum class Kind { kNone, kElevationType, kHandle };
  Kind kind = Kind::kNone;
  TokenElevationTypeResult elevation = 0;
  HANDLE handle = 0;
};

using WellKnownSidType = uint8_t;
inline constexpr WellKnownSidType kWinBuiltinAdministratorsSid = 26;

using MIB_TCP_STATE = uint32_t;
inline constexpr MIB_TCP_STATE kMibTcpStateListen = 2;
using TCP_CONNECTION_OFFLOAD_STATE = uint32_t;

// One IPv4 TCP connection. Addresses are in network byte order exactly as the system stores them
// (read as a little-endian number, the lowest byte is the address's first byte); ports are in host
// order.
struct MIB_TCPROW2 {
  uint32_t State = 0;
  uint32_t LocalAddr = 0;
  uint16_t LocalPort = 0;
  uint32_t RemoteAddr = 0;
  uint16_t RemotePort = 0;
  uint32_t Pid = 0;
  TCP_CONNECTION_OFFLOAD_STATE OffloadState = 0;
  bool operator==(const MIB_TCPROW2&) const = default;
};

// One IPv6 TCP connection; ports in host order.
struct MIB_TCP6ROW2 {
  std::array<uint8_t, 16> LocalAddr{};
  uint32_t LocalScopeId = 0;
  uint16_t LocalPort = 0;
  std::array<uint8_t, 16> RemoteAddr{};
  uint32_t RemoteScopeId = 0;
  uint16_t RemotePort = 0;
  MIB_TCP_STATE State = 0;
  uint32_t Pid = 0;
  TCP_CONNECTION_OFFLOAD_STATE OffloadState = 0;
  bool operator==(const MIB_TCP6ROW2&) const = default;
};

// A TCP table read: the row count, exactly that many rows in the system's order, and the
// procedure's status (0 on success).
template <class Row>
struct TcpTable {
  uint32_t count = 0;
  std::vector<Row> rows;
  uint32_t status = 0;
};

// A handle with whether the call produced one, and the system's error code when it did not.
struct Opened {
  HANDLE handle = 0;
  bool ok = false;
  uint32_t error = 0;
};

// A started child: its process handle (the caller closes it) and id, or the system's error code.
struct Started {
  HANDLE process = 0;
  uint32_t pid = 0;
  uint32_t error = 0;
  // It runs in the job it was started with.
  bool inJob = false;
};

// A registry number with the procedure's status (0 on success).
struct RegNumber {
  uint32_t value = 0;
  uint32_t status = 0;
};

// WaitForSingleObject results.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned = 128;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 4294967295u;
// The most handles one WaitForMultipleObjects takes.
inline constexpr uint32_t kMaximumWaitObjects = 64;

// Status codes the callers look at.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;

// Access rights and flags the callers pass.
inline constexpr uint32_t kProcessTerminate = 1;
inline constexpr uint32_t kProcessQueryInformationAndVmRead = 1040;
inline constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kSynchronize = 0x00100000;
inline constexpr uint32_t kTokenQuery = 8;
inline constexpr uint32_t kTokenAdjustPrivileges = 32;
inline constexpr uint32_t kSePrivilegeEnabled = 2;

}  // namespace ks::w32
