// The real bindings under Windows (and Wine): each wrapper against the running test process.
#include <io.h>
#include <process.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/panic.h"
#include "core/strings.h"
#include "w32/binding.h"
#include "w32/utf16.h"
#include "w32/w32.h"

// Declared here rather than through <windows.h>, whose macros rename several wrappers.
extern "C" __declspec(dllimport) wchar_t* __stdcall GetCommandLineW();

namespace ks::w32 {
namespace {

uint32_t Pid() { return static_cast<uint32_t>(_getpid()); }

// Reads eight bytes in the host's order, little-endian on Windows; the caller makes sure that at +
// 8 lies within b.
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

TEST(W32Windows, VersionIsPacked) {
  // The major version is in the lowest byte and the build number in the upper 16 bits.
  const uint32_t v = GetVersion();
  EXPECT_GE(v & 0xFF, 6u) << "major";
  EXPECT_GT(v >> 16, 0u) << "build";
}

TEST(W32Windows, OwnProcessNameLivenessAndEnumeration) {
  EXPECT_EQ(GetCurrentProcess(), kCurrentProcess);
  // The synchronize right is needed for the wait below, the other rights for the name query.
  Opened p = OpenProcess(kProcessQueryInformationAndVmRead | kSynchronize, false, Pid());
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(core::HasSuffix(core::ToLower(QueryFullProcessImageName(p.handle, 0)), "ks_sys_tests.exe"));
  // A timeout of 0 polls: a process that has ended would be signalled at once, so a timeout means
  // it is running.
  EXPECT_EQ(WaitForSingleObject(p.handle, 0), kWaitTimeout) << "a running process";
  EXPECT_TRUE(CloseHandle(p.handle));
  EXPECT_EQ(WaitForSingleObject(0xDEAD0, 0), kWaitFailed);
  EXPECT_FALSE(TerminateProcess(0xDEAD0, 0));
  EXPECT_FALSE(OpenProcess(kProcessTerminate, false, 0xFFFFFFF0u).ok);

  std::vector<uint32_t> ids(65536);
  uint32_t bytes = 0;
  ASSERT_TRUE(EnumProcesses(ids, &bytes));
  // The call reports bytes, not ids; at four bytes an id this cuts the unused tail, whose zeros
  // are no part of the answer.
  ids.resize(bytes / 4);
  EXPECT_NE(std::find(ids.begin(), ids.end(), Pid()), ids.end());
}

// The path that a later issue's command-line reader takes: process information, the environment
// block, the process parameters, the command-line descriptor and its text.
TEST(W32Windows, CommandLineReadFromProcessMemory) {
  Opened p = OpenProcess(kProcessQueryInformationAndVmRead, false, Pid());
  ASSERT_TRUE(p.ok);
  std::vector<uint8_t> info = NtQueryInformationProcess(p.handle, 0, 48);
  ASSERT_EQ(info.size(), 48u);
  // Each step below reads an address that the next one follows, using the offsets of a 64-bit
  // process, where pointers take eight bytes.
  const uint64_t peb = Le64(info, 8);
  ASSERT_NE(peb, 0u);
  std::vector<uint8_t> params = ReadProcessMemory(p.handle, peb + 32, 8);
  ASSERT_EQ(params.size(), 8u);
  // Reads 32 bytes starting at offset 96. The command line's descriptor is the second half: its
  // length at 16 and the text's address at 24.
  std::vector<uint8_t> desc = ReadProcessMemory(p.handle, Le64(params, 0) + 96, 32);
  ASSERT_EQ(desc.size(), 32u);
  uint16_t len = 0;
  std::memcpy(&len, desc.data() + 16, 2);
  std::vector<uint8_t> text = ReadProcessMemory(p.handle, Le64(desc, 24), len);
  ASSERT_EQ(text.size(), len);
  // The length counts bytes, so it is halved for the UTF-16 units. The text is bounded by it and
  // not by a NUL.
  const std::string got = Utf16ToUtf8(reinterpret_cast<const char16_t*>(text.data()), len / 2);
  const wchar_t* own = GetCommandLineW();
  EXPECT_EQ(got, Utf16ZToUtf8(reinterpret_cast<const char16_t*>(own), std::wcslen(own)));
  EXPECT_TRUE(ReadProcessMemory(p.handle, 0, 8).empty()) << "unreadable memory is nothing";
  CloseHandle(p.handle);
}

TEST(W32Windows, ByteRangeLocksConflictBetweenHandles) {
  const auto path = std::filesystem::temp_directory_path() / ("ks-w32-lock-" + std::to_string(Pid()));
  // The file is opened twice on purpose: range locks belong to a handle, so two handles conflict
  // even within one process.
  int a = _wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, 0600);
  int b = _wopen(path.c_str(), _O_RDWR | _O_BINARY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const HANDLE ha = static_cast<HANDLE>(_get_osfhandle(a)), hb = static_cast<HANDLE>(_get_osfhandle(b));
  // The range reaches far past the end of the empty file, which Windows allows, and its length
  // does not fit in 32 bits.
  constexpr uint64_t k4GiB = 4294967296ull;
  EXPECT_TRUE(LockFile(ha, 0, k4GiB));
  EXPECT_FALSE(LockFile(hb, 0, k4GiB)) << "held through the other handle";
  EXPECT_TRUE(UnlockFile(ha, 0, k4GiB));
  EXPECT_FALSE(UnlockFile(ha, 0, k4GiB)) << "nothing left to unlock";
  // Works only because the first handle's lock was released above. The next line tries the
  // opposite direction.
  EXPECT_TRUE(LockFileEx(hb, 0, k4GiB));
  EXPECT_FALSE(LockFile(ha, 0, k4GiB));
  EXPECT_TRUE(UnlockFile(hb, 0, k4GiB));
  // Both descriptors are closed before the removal, since Windows refuses to delete a file that is
  // open this way.
  _close(a);
  _close(b);
  std::filesystem::remove(path);
}

TEST(W32Windows, Registry) {
  const std::string guid = RegGetString(kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  // A GUID without braces is 36 characters long.
  EXPECT_GE(guid.size(), 36u) << guid;
  EXPECT_EQ(RegGetString(kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "NoSuchValueHere"), "");
  const char* kCurrent = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  RegNumber major = RegGetUint32(kHkeyLocalMachine, kCurrent, "CurrentMajorVersionNumber");
  // Systems without this value skip the checks; where it exists, it also serves to show that the
  // text reader rejects a number.
  if (major.status == 0) {
    EXPECT_GE(major.value, 6u);
    EXPECT_EQ(RegGetString(kHkeyLocalMachine, kCurrent, "CurrentMajorVersionNumber"), "") << "a DWORD is no text";
  }
  RegNumber missing = RegGetUint32(kHkeyLocalMachine, kCurrent, "NoSuchValueHere");
  EXPECT_NE(missing.status, 0u);
  EXPECT_EQ(missing.value, 0u);
  EXPECT_NE(RegGetUint32(kHkeyLocalMachine, kCurrent, "ProductName").status, 0u) << "a text is no DWORD";
}

TEST(W32Windows, TokensPrivilegesAndMembership) {
  HANDLE token = 0;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), kTokenQuery, &token));
  TokenInformation type = GetTokenInformation(token, kTokenElevationType);
  EXPECT_EQ(type.kind, TokenInformation::Kind::kElevationType);
  EXPECT_EQ(GetTokenInformation(token, 1).kind, TokenInformation::Kind::kNone);
  TokenInformation linked = GetTokenInformation(token, kTokenLinkedToken);
  // An account without a linked token is accepted. When there is one, the handle belongs to the
  // caller and must be closed.
  if (linked.kind == TokenInformation::Kind::kHandle && linked.handle != 0) CloseHandle(linked.handle);
  EXPECT_TRUE(CloseHandle(token));

  SID admins = CreateWellKnownSid(kWinBuiltinAdministratorsSid);
  // Eight bytes of header and authority plus two sub-authorities (32 and 544) of four bytes each.
  EXPECT_EQ(admins.size(), 16u) << "S-1-5-32-544";
  // The result depends on the account; the call must answer either way without failing.
  (void)CheckTokenMembership(0, admins);
  EXPECT_FALSE(CheckTokenMembership(0, SID{}));

  LUID luid = 0;
  ASSERT_TRUE(LookupPrivilegeValue("", "SeDebugPrivilege", &luid));
  EXPECT_EQ(luid, 20u) << "SE_DEBUG_PRIVILEGE";
  EXPECT_FALSE(LookupPrivilegeValue("", "SeNoSuchPrivilege", &luid));
  EXPECT_THROW(LookupPrivilegeValue("", "SeDebugPrivilege", nullptr), core::Panic);
  EXPECT_THROW(OpenProcessToken(GetCurrentProcess(), kTokenQuery, nullptr), core::Panic);

  HANDLE adjust = 0;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), kTokenAdjustPrivileges, &adjust));
  // Windows reports success here even if the account does not hold the privilege, so the test does
  // not need an elevated account.
  EXPECT_TRUE(AdjustTokenPrivileges(adjust, false, TOKEN_PRIVILEGES{1, {{20, kSePrivilegeEnabled}}}));
  CloseHandle(adjust);
}

TEST(W32Windows, MissingProcedureOrLibraryPanicsAtFirstCall) {
  // Creating a Proc resolves nothing, so these two lines must not throw. The single pair of
  // parentheses below resolves the address without calling the procedure.
  Proc<void (*)()> proc{kKernel32, "NoSuchProcedureHere"};
  Proc<void (*)()> lib{"ks-no-such-library.dll", "Anything"};
  EXPECT_THROW(proc(), core::Panic);
  EXPECT_THROW(lib(), core::Panic);
}

}  // namespace
}  // namespace ks::w32
