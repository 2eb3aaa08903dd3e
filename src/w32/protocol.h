// The protocol of each Windows wrapper with its raw procedure as a parameter: how the call's
// buffers are laid out, how often it is called, and how its answer becomes the wrapper's result.
// The wrappers of w32.h pass the bound system procedure; tests pass fakes.
//
// Raw procedures take the system's arguments in portable form: handles as uintptr_t, BOOL as
// int32_t (non-zero is success), DWORD as uint32_t, texts as NUL-terminated UTF-16.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "w32/types.h"

namespace ks::w32 {

// The system's OVERLAPPED record as LockFileEx reads it (x86-64 layout).
struct Overlapped {
  uintptr_t Internal = 0;
  uintptr_t InternalHigh = 0;
  uint32_t Offset = 0;
  uint32_t OffsetHigh = 0;
  uintptr_t hEvent = 0;
};
static_assert(sizeof(Overlapped) == 32 || sizeof(uintptr_t) != 8);

using QueryFullProcessImageNameFn = std::function<int32_t(HANDLE, uint32_t flags, char16_t* buf, uint32_t* len)>;
using ReadProcessMemoryFn =
    std::function<int32_t(HANDLE, uintptr_t address, void* buf, uintptr_t size, uintptr_t* read)>;
using LockFileFn = std::function<int32_t(HANDLE, uint32_t offLow, uint32_t offHigh, uint32_t lenLow, uint32_t lenHigh)>;
using LockFileExFn = std::function<int32_t(HANDLE, uint32_t flags, uint32_t reserved, uint32_t lenLow,
                                           uint32_t lenHigh, Overlapped*)>;
using NtQueryInformationProcessFn =
    std::function<int32_t(HANDLE, uintptr_t cls, void* buf, uint32_t size, uintptr_t* returned)>;
using RegGetValueFn = std::function<uint32_t(HKEY, const char16_t* subkey, const char16_t* value, uint32_t flags,
                                             uint32_t* type, void* data, uint32_t* size)>;
using OpenProcessTokenFn = std::function<int32_t(HANDLE, uint32_t access, HANDLE* token)>;
// The LUID location is the system's {DWORD LowPart; LONG HighPart}.
using LookupPrivilegeValueFn = std::function<int32_t(const char16_t* system, const char16_t* name, uint32_t* luid)>;
using AdjustTokenPrivilegesFn = std::function<int32_t(HANDLE, int32_t disableAll, const void* newState,
                                                      uint32_t bufferLength, void* previous, uint32_t* returnLength)>;
using GetTokenInformationFn =
    std::function<int32_t(HANDLE, uint32_t cls, void* buf, uint32_t size, uint32_t* returned)>;
using CreateWellKnownSidFn = std::function<int32_t(uint32_t type, const void* domain, void* sid, uint32_t* size)>;
using CheckTokenMembershipFn = std::function<int32_t(HANDLE, const void* sid, int32_t* isMember)>;
// GetTcpTable2 and GetTcp6Table2 alike.
using GetTcpTableFn = std::function<uint32_t(void* table, uint32_t* size, int32_t order)>;

// Buffer size of the image-name read, in UTF-16 units.
inline constexpr uint32_t kImageNameUnits = 32769;
// Room beyond the reported size of a TCP table for rows that appear between the two calls.
inline constexpr uint32_t kTcpTableExtra = 560;    // 20 rows of 28 bytes
inline constexpr uint32_t kTcp6TableExtra = 1600;  // 20 rows of 80 bytes
// The system's row sizes.
inline constexpr size_t kTcpRow2Bytes = 28;
inline constexpr size_t kTcp6Row2Bytes = 60;

std::string QueryFullProcessImageNameWith(const QueryFullProcessImageNameFn& raw, HANDLE process, uint32_t flags);
// Exactly size bytes, or nothing (also for size 0, without a call).
std::vector<uint8_t> ReadProcessMemoryWith(const ReadProcessMemoryFn& raw, HANDLE process, uintptr_t address,
                                           uintptr_t size);
// 0, 128 and 258 as they are; anything else is kWaitFailed.
uint32_t MapWaitResult(uint32_t result);
bool LockFileWith(const LockFileFn& raw, HANDLE file, uint64_t offset, uint64_t length);
bool LockFileExWith(const LockFileExFn& raw, HANDLE file, uint64_t offset, uint64_t length);
// Exactly size bytes when the status is 0 and the returned length equals size; nothing otherwise.
std::vector<uint8_t> NtQueryInformationProcessWith(const NtQueryInformationProcessFn& raw, HANDLE process,
                                                   uintptr_t cls, uintptr_t size);
// The two-call text read; "" on any failure.
std::string RegGetStringWith(const RegGetValueFn& raw, HKEY key, std::string_view subkey, std::string_view value);
RegNumber RegGetUint32With(const RegGetValueFn& raw, HKEY key, std::string_view subkey, std::string_view value);
// Panics when token is null.
bool OpenProcessTokenWith(const OpenProcessTokenFn& raw, HANDLE process, uint32_t access, HANDLE* token);
// Panics when luid is null.
bool LookupPrivilegeValueWith(const LookupPrivilegeValueFn& raw, std::string_view system, std::string_view name,
                              LUID* luid);
// The system's packed TOKEN_PRIVILEGES: the count, then low, high and attributes of each entry.
// Panics when the count exceeds the entries.
std::vector<uint32_t> PackTokenPrivileges(const TOKEN_PRIVILEGES& state);
bool AdjustTokenPrivilegesWith(const AdjustTokenPrivilegesFn& raw, HANDLE token, bool disableAll,
                               const TOKEN_PRIVILEGES& state);
TokenInformation GetTokenInformationWith(const GetTokenInformationFn& raw, HANDLE token, TokenInformationClass cls);
SID CreateWellKnownSidWith(const CreateWellKnownSidFn& raw, WellKnownSidType type);
// False without a call for an empty SID.
bool CheckTokenMembershipWith(const CheckTokenMembershipFn& raw, HANDLE token, const SID& sid);

// The two-call table reads.
TcpTable<MIB_TCPROW2> GetTcpTable2With(const GetTcpTableFn& raw, bool order);
TcpTable<MIB_TCP6ROW2> GetTcp6Table2With(const GetTcpTableFn& raw, bool order);

// Row decoding of a filled table buffer of n valid bytes: the row count at byte 0, rows from byte
// 4 on. Rows are bounded by the bytes as well as by the count the table claims.
std::vector<MIB_TCPROW2> DecodeTcpTable2(const uint8_t* buf, size_t n);
std::vector<MIB_TCP6ROW2> DecodeTcp6Table2(const uint8_t* buf, size_t n);

}  // namespace ks::w32
