/*
 * Holds the argument and result handling around the raw system calls: it splits 64-bit values into
 * 32-bit halves, sizes buffers, checks returned lengths and decodes records byte by byte. The
 * routines ending in With take the raw procedure as their first argument and do not bind it
 * themselves. Apart from the TCP tables and RegGetUint32With, which pass the status on, they
 * report failure as false or as an empty or default value, without its cause. Null output pointers
 * and inconsistent privilege counts panic instead.
 */
#include "w32/protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/panic.h"
#include "w32/utf16.h"

namespace ks::w32 {

namespace {

uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// The system writes its records in little-endian order; reading byte by byte keeps the decoding
// independent of the host's order and of the buffer's alignment.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A port field: the low 16 bits of a 32-bit field that holds the port in network byte order.
uint16_t Port(const uint8_t* p) {
  // Port 80 is stored as the bytes 00 50, read here as 0x5000 and swapped to 0x0050.
  uint16_t net = static_cast<uint16_t>(Le32(p));
  return static_cast<uint16_t>((net >> 8) | (net << 8));
}

// How many whole rows of rowBytes the n valid bytes hold, at most the count the table claims.
size_t RowCount(const uint8_t* buf, size_t n, size_t rowBytes) {
  // The first four bytes are the count. With 28-byte rows, 60 bytes hold (60 - 4) / 28 = 2 rows,
  // even if the count says 5.
  if (n < 4) return 0;
  return std::min<size_t>(Le32(buf), (n - 4) / rowBytes);
}

// Asks for the size with a null buffer, then reads into one that is extra bytes larger, room for
// connections opened between the two calls. If the table outgrows even that, the second call's
// status is returned without a retry.
template <class Row, class Decode>
TcpTable<Row> ReadTcpTable(const GetTcpTableFn& raw, bool order, uint32_t extra, Decode decode) {
  const int32_t ord = order ? 1 : 0;
  uint32_t size = 0;
  uint32_t status = raw(nullptr, &size, ord);
  if (status != kErrorInsufficientBuffer) return {0, {}, status};
  // The sum would wrap around in 32 bits and give a buffer that is too small.
  if (size > std::numeric_limits<uint32_t>::max() - extra) return {0, {}, kErrorInsufficientBuffer};
  const uint32_t total = size + extra;
  std::vector<uint8_t> buf(total);
  uint32_t got = total;
  status = raw(buf.data(), &got, ord);
  if (status != kErrorSuccess) return {0, {}, status};
  // Clamping got to the buffer keeps the decoder inside it; the count returned is that of the
  // decoded rows.
  std::vector<Row> rows = decode(buf.data(), std::min(got, total));
  return {static_cast<uint32_t>(rows.size()), std::move(rows), kErrorSuccess};
}

}  // namespace

std::string QueryFullProcessImageNameWith(const QueryFullProcessImageNameFn& raw, HANDLE process, uint32_t flags) {
  std::vector<char16_t> buf(kImageNameUnits);
  uint32_t n = kImageNameUnits;
  if (!raw(process, flags, buf.data(), &n)) return "";
  // On return n is the length without the NUL, so a value as large as the buffer cannot be a
  // complete name.
  if (n == 0 || n >= kImageNameUnits || buf[0] == 0) return "";
  return Utf16ToUtf8(buf.data(), n);
}

std::vector<uint8_t> ReadProcessMemoryWith(const ReadProcessMemoryFn& raw, HANDLE process, uintptr_t address,
                                           uintptr_t size) {
  if (size == 0) return {};
  std::vector<uint8_t> buf(size);
  uintptr_t read = 0;
  // A partial read counts as failure, so the result has either size bytes or none.
  if (!raw(process, address, buf.data(), size, &read) || read != size) return {};
  return buf;
}

uint32_t MapWaitResult(uint32_t result) {
  switch (result) {
    case kWaitObject0:
    case kWaitAbandoned:
    case kWaitTimeout:
      return result;
    default:
      return kWaitFailed;
  }
}

bool LockFileWith(const LockFileFn& raw, HANDLE file, uint64_t offset, uint64_t length) {
  return raw(file, Low(offset), High(offset), Low(length), High(length)) != 0;
}

bool LockFileExWith(const LockFileExFn& raw, HANDLE file, uint64_t offset, uint64_t length) {
  // Without the fail-immediately flag the call waits for the lock.
  constexpr uint32_t kLockfileExclusiveLock = 2;
  Overlapped ov;
  ov.Offset = Low(offset);
  ov.OffsetHigh = High(offset);
  return raw(file, kLockfileExclusiveLock, 0, Low(length), High(length), &ov) != 0;
}

std::vector<uint8_t> NtQueryInformationProcessWith(const NtQueryInformationProcessFn& raw, HANDLE process,
                                                   uintptr_t cls, uintptr_t size) {
  if (size == 0 || size > std::numeric_limits<uint32_t>::max()) return {};
  std::vector<uint8_t> buf(size);
  uintptr_t returned = 0;
  // Zero is the success status. The length must match exactly, so a class with variable-length
  // results yields nothing unless size is right.
  if (raw(process, cls, buf.data(), static_cast<uint32_t>(size), &returned) != 0 || returned != size) return {};
  return buf;
}

std::string RegGetStringWith(const RegGetValueFn& raw, HKEY key, std::string_view subkey, std::string_view value) {
  constexpr uint32_t kRrfRtRegSz = 2;
  const std::u16string sub = Utf8ToUtf16(subkey), name = Utf8ToUtf16(value);
  uint32_t size = 0;
  raw(key, sub.c_str(), name.c_str(), kRrfRtRegSz, nullptr, nullptr, &size);
  if (size == 0) return "";
  // Whole units for the bytes asked, and one more that stays 0, so the text always ends in the
  // buffer even when the system hands back an odd or unterminated value.
  std::vector<char16_t> buf(size / 2 + 2);
  // The second call overwrites size, so the room asked for is kept to bound the conversion.
  const uint32_t room = size;
  if (raw(key, sub.c_str(), name.c_str(), kRrfRtRegSz, nullptr, buf.data(), &size) != 0) return "";
  return Utf16ZToUtf8(buf.data(), std::min(size, room) / 2);
}

RegNumber RegGetUint32With(const RegGetValueFn& raw, HKEY key, std::string_view subkey, std::string_view value) {
  constexpr uint32_t kRrfRtRegDword = 16;
  const std::u16string sub = Utf8ToUtf16(subkey), name = Utf8ToUtf16(value);
  uint32_t data = 0, size = 4;
  uint32_t status = raw(key, sub.c_str(), name.c_str(), kRrfRtRegDword, nullptr, &data, &size);
  // The status tells a stored 0 from a value that could not be read.
  return {data, status};
}

bool OpenProcessTokenWith(const OpenProcessTokenFn& raw, HANDLE process, uint32_t access, HANDLE* token) {
  if (token == nullptr) core::ThrowPanic("OpenProcessToken: lpTokenHandle cannot be nil");
  *token = 0;
  return raw(process, access, token) != 0 && *token != 0;
}

bool LookupPrivilegeValueWith(const LookupPrivilegeValueFn& raw, std::string_view system, std::string_view name,
                              LUID* luid) {
  if (luid == nullptr) core::ThrowPanic("LookupPrivilegeValue: lpLUID cannot be nil");
  *luid = 0;
  const std::u16string sys = Utf8ToUtf16(system), priv = Utf8ToUtf16(name);
  uint32_t words[2] = {0, 0};
  if (!raw(sys.c_str(), priv.c_str(), words)) return false;
  *luid = uint64_t{words[0]} | uint64_t{words[1]} << 32;
  return *luid != 0;
}

std::vector<uint32_t> PackTokenPrivileges(const TOKEN_PRIVILEGES& state) {
  if (state.PrivilegeCount > state.Privileges.size()) {
    core::ThrowPanic("AdjustTokenPrivileges: PrivilegeCount exceeds the privileges given");
  }
  // Flat 32-bit words reproduce the system's layout, which has no padding between the count and
  // the 12-byte entries; two privileges give 1 + 3 * 2 = 7 words.
  std::vector<uint32_t> words;
  words.reserve(1 + 3 * size_t{state.PrivilegeCount});
  words.push_back(state.PrivilegeCount);
  for (uint32_t i = 0; i < state.PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& p = state.Privileges[i];
    words.push_back(Low(p.Luid));
    words.push_back(High(p.Luid));
    words.push_back(p.Attributes);
  }
  return words;
}

// The system reports success even when it could assign only some of the privileges, so true does
// not prove that they are held.
bool AdjustTokenPrivilegesWith(const AdjustTokenPrivilegesFn& raw, HANDLE token, bool disableAll,
                               const TOKEN_PRIVILEGES& state) {
  const std::vector<uint32_t> packed = PackTokenPrivileges(state);
  return raw(token, disableAll ? 1 : 0, packed.data(), 0, nullptr, nullptr) != 0;
}

// Other classes, failed calls and unexpected lengths leave info as constructed. A linked token's
// handle is the caller's to close.
TokenInformation GetTokenInformationWith(const GetTokenInformationFn& raw, HANDLE token, TokenInformationClass cls) {
  TokenInformation info;
  if (cls == kTokenElevationType) {
    uint32_t type = 0, returned = 0;
    if (raw(token, cls, &type, 4, &returned) && returned == 4 && type >= 1 && type <= 3) {
      info.kind = TokenInformation::Kind::kElevationType;
      info.elevation = type;
    }
  } else if (cls == kTokenLinkedToken) {
    uint64_t linked = 0;
    uint32_t returned = 0;
    if (raw(token, cls, &linked, 8, &returned) && returned == 8) {
      info.kind = TokenInformation::Kind::kHandle;
      info.handle = static_cast<HANDLE>(linked);
    }
  }
  return info;
}

SID CreateWellKnownSidWith(const CreateWellKnownSidFn& raw, WellKnownSidType type) {
  constexpr uint32_t kRoom = 69;
  uint8_t buf[kRoom] = {};
  uint32_t n = kRoom;
  // One byte of the buffer is kept spare, so the longest accepted result is 68 bytes.
  if (!raw(type, nullptr, buf, &n) || n < 1 || n > kRoom - 1) return {};
  return SID(buf, buf + n);
}

bool CheckTokenMembershipWith(const CheckTokenMembershipFn& raw, HANDLE token, const SID& sid) {
  if (sid.empty()) return false;
  // Starts as neither 0 nor 1, so a call that leaves it unwritten is not taken for membership.
  int32_t member = 9;
  return raw(token, sid.data(), &member) != 0 && member == 1;
}

std::vector<MIB_TCPROW2> DecodeTcpTable2(const uint8_t* buf, size_t n) {
  std::vector<MIB_TCPROW2> rows(RowCount(buf, n, kTcpRow2Bytes));
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint8_t* p = buf + 4 + i * kTcpRow2Bytes;
    MIB_TCPROW2& r = rows[i];
    r.State = Le32(p);
    r.LocalAddr = Le32(p + 4);
    r.LocalPort = Port(p + 8);
    r.RemoteAddr = Le32(p + 12);
    r.RemotePort = Port(p + 16);
    r.Pid = Le32(p + 20);
    r.OffloadState = Le32(p + 24);
  }
  return rows;
}

// Unlike in the IPv4 row, State comes after the addresses and ports. The addresses are copied as
// bytes and keep network order.
std::vector<MIB_TCP6ROW2> DecodeTcp6Table2(const uint8_t* buf, size_t n) {
  std::vector<MIB_TCP6ROW2> rows(RowCount(buf, n, kTcp6Row2Bytes));
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint8_t* p = buf + 4 + i * kTcp6Row2Bytes;
    MIB_TCP6ROW2& r = rows[i];
    std::memcpy(r.LocalAddr.data(), p, 16);
    r.LocalScopeId = Le32(p + 16);
    r.LocalPort = Port(p + 20);
    std::memcpy(r.RemoteAddr.data(), p + 24, 16);
    r.RemoteScopeId = Le32(p + 40);
    r.RemotePort = Port(p + 44);
    r.State = Le32(p + 48);
    r.Pid = Le32(p + 52);
    r.OffloadState = Le32(p + 56);
  }
  return rows;
}

TcpTable<MIB_TCPROW2> GetTcpTable2With(const GetTcpTableFn& raw, bool order) {
  return ReadTcpTable<MIB_TCPROW2>(raw, order, kTcpTableExtra, DecodeTcpTable2);
}

TcpTable<MIB_TCP6ROW2> GetTcp6Table2With(const GetTcpTableFn& raw, bool order) {
  return ReadTcpTable<MIB_TCP6ROW2>(raw, order, kTcp6TableExtra, DecodeTcp6Table2);
}

}  // namespace ks::w32
