// The program's directories on Windows: made with a protected access list of their own, and
// refused when their access list lets anyone else write to them.
//
// Wine keeps no access list of its own for a file: it answers one made from the Unix mode (the
// account, SYSTEM and Everyone), and a list that is set changes only that mode. So under Wine
// the made list cannot be read back as set, and only Everyone's rights can be refused; the
// exact list and the refusal of other accounts (the Users) are checked on Windows only.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "provider/file/file.h"
#include "provider/file/support.h"
#include "w32/under_wine_windows.h"
#include "w32/utf16.h"

namespace ks::provider::file {
namespace {

namespace fs = std::filesystem;
using Dir = testing::TempDir;

std::wstring Wide(const std::string& s) {
  const std::u16string w = w32::Utf8ToUtf16(s);
  return std::wstring(w.begin(), w.end());
}

// The directory's access list as SDDL ("D:P(A;OICI;FA;;;SY)..."), read back from the system.
std::string AccessList(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(Wide(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return "unreadable";
  }
  LPWSTR text = nullptr;
  std::string out = "unconvertible";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text), wcslen(text));
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// A directory made with the access list given as SDDL.
void MakeWith(const std::string& dir, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(Wide(dir).c_str(), &sa)) << GetLastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  // Set by name as well: Wine keeps no list given at the creation.
  EXPECT_EQ(SetNamedSecurityInfoW(Wide(dir).data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
}

TEST(WindowsDirs, MadeWithAProtectedAccessListOfTheirOwn) {
  Dir d;
  const bool wine = w32::UnderWine();
  auto expectPrivate = [&](const std::string& dir) {
    SCOPED_TRACE(dir);
    const std::string list = AccessList(dir);
    if (wine) {
      EXPECT_EQ(list.find("FA;;;WD"), std::string::npos) << list;
      EXPECT_EQ(list.find(";;;BU"), std::string::npos) << list;
    } else {
      EXPECT_EQ(list, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    }
    EXPECT_FALSE(CheckPrivateDir(dir));
  };
  ASSERT_FALSE(MakePrivateDir(d / "made\\inner"));
  expectPrivate(d / "made");
  expectPrivate(d / "made\\inner");
  // The lock, pid and download directories are made the same way.
  auto [f, err] = OpenLockfile(d / "locks\\ks-steward");
  ASSERT_FALSE(err) << err.message();
  f->Close();
  expectPrivate(d / "locks");
}

TEST(WindowsDirs, OnesOthersMayWriteToAreRefused) {
  Dir d;
  struct Case {
    std::string name;
    const wchar_t* sddl;
    std::string refusal;  // empty: accepted
    bool wine;            // Wine can show it
  } cases[] = {
      {"everyone full", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", "is writable by others (S-1-1-0)", true},
      {"users add files", L"D:P(A;OICI;FA;;;BA)(A;;0x2;;;BU)", "is writable by others (S-1-5-32-545)", false},
      {"users change access", L"D:P(A;OICI;FA;;;BA)(A;;WD;;;BU)", "is writable by others (S-1-5-32-545)", false},
      {"everyone reads", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;WD)", "", true},
      {"only inherited by files", L"D:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;WD)", "", true},
  };
  const bool wine = w32::UnderWine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (wine && !c.wine) continue;
    const std::string dir = d / c.name;
    MakeWith(dir, c.sddl);
    const core::Error err = CheckPrivateDir(dir);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.message() << " " << AccessList(dir);
      continue;
    }
    EXPECT_EQ(err.message(), "directory " + dir + " " + c.refusal) << AccessList(dir);
    auto [l, lerr] = OpenLockfile(dir + "\\lock");
    EXPECT_FALSE(l);
    EXPECT_EQ(lerr.message(), "unable to create directory: directory " + dir + " " + c.refusal);
    auto [t, terr] = temp(dir, "x.tmp-");
    EXPECT_FALSE(t);
    EXPECT_EQ(terr.message(), "unable to create dir: directory " + dir + " " + c.refusal);
    EXPECT_TRUE(fs::is_empty(dir)) << "nothing made in it";
  }
}

// Every directory above the program's is judged before anything is made below it: a parent that
// others may change refuses the whole way, and nothing is made in it.
TEST(WindowsDirs, AParentOthersMayChangeRefusesTheWayAndNothingIsMadeInIt) {
  Dir d;
  const std::string open = d / "open";
  MakeWith(open, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)");
  const std::string refusal = "directory " + open + " is writable by others (S-1-1-0)";
  EXPECT_EQ(MakePrivateDir(open + "\\bin\\inner").message(), refusal);
  EXPECT_EQ(CheckPrivateDir(open + "\\log").message(), refusal);
  auto [l, lerr] = OpenLockfile(open + "\\lock\\ks-steward");
  EXPECT_FALSE(l);
  EXPECT_EQ(lerr.message(), "unable to create directory: " + refusal);
  auto [t, terr] = temp(open + "\\download", "x.tmp-");
  EXPECT_FALSE(t);
  EXPECT_EQ(terr.message(), "unable to create dir: " + refusal);
  EXPECT_TRUE(fs::is_empty(open)) << "nothing made in it";

  // A private directory below it is refused for it, as is a relative name that leads through it.
  MakeWith(open + "\\private", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(MakePrivateDir(open + "\\private\\inner").message(), refusal);
  EXPECT_TRUE(fs::is_empty(open + "\\private"));
  const fs::path cwd = fs::current_path();
  fs::current_path(open + "\\private");
  const core::Error relative = MakePrivateDir("inner");
  fs::current_path(cwd);
  EXPECT_EQ(relative.message(), refusal);
  EXPECT_TRUE(fs::is_empty(open + "\\private"));
}

TEST(WindowsDirs, TheWayIsJudgedFromTheVolumesRootWhateverTheNamesForm) {
  Dir d;
  // Forward slashes, doubled separators and "." and ".." elements name the same way.
  std::string mixed = d.str();
  for (char& c : mixed) {
    if (c == '\\') c = '/';
  }
  ASSERT_FALSE(MakePrivateDir(mixed + "//a/./b/../c")) << mixed;
  EXPECT_TRUE(fs::is_directory(d / "a\\c"));
  EXPECT_FALSE(fs::exists(d / "a\\b"));
  EXPECT_FALSE(CheckPrivateDir(d / "a\\c"));
  // A missing one is not made by a check, and its error names it.
  const core::Error missing = CheckPrivateDir(d / "none\\deeper");
  EXPECT_TRUE(missing.Is(ErrNotExist)) << missing.message();
  EXPECT_EQ(missing.message().rfind("open " + d / "none" + ": ", 0), 0u) << missing.message();
  // A file on the way is no directory.
  testing::WriteText(d / "file", "x");
  EXPECT_EQ(MakePrivateDir(d / "file\\inner").message().rfind("open " + d / "file" + ": ", 0), 0u);
  EXPECT_EQ(fs::file_size(d / "file"), 1u);
}

// A junction (a reparse point) made by the running user, not by SYSTEM or the Administrators,
// is not followed. Wine makes no junctions.
TEST(WindowsDirs, AJunctionOfTheRunningUsersOnTheWayIsNotFollowed) {
  if (w32::UnderWine()) GTEST_SKIP() << "Wine makes no junctions";
  Dir d;
  ASSERT_FALSE(MakePrivateDir(d / "target"));
  const std::string link = d / "link";
  ASSERT_TRUE(CreateDirectoryW(Wide(link).c_str(), nullptr));
  HANDLE h = CreateFileW(Wide(link).c_str(), GENERIC_WRITE | WRITE_OWNER, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // The reparse data of a mount point: the NT name of the target, then its printed name.
  const std::wstring sub = L"\\??\\" + Wide(d / "target"), print = Wide(d / "target");
  const WORD subBytes = static_cast<WORD>(sub.size() * 2), printBytes = static_cast<WORD>(print.size() * 2);
  std::vector<BYTE> data(16 + subBytes + 2 + printBytes + 2);
  auto* words = reinterpret_cast<WORD*>(data.data());
  *reinterpret_cast<DWORD*>(data.data()) = IO_REPARSE_TAG_MOUNT_POINT;
  words[2] = static_cast<WORD>(data.size() - 8);
  words[4] = 0;
  words[5] = subBytes;
  words[6] = static_cast<WORD>(subBytes + 2);
  words[7] = printBytes;
  memcpy(data.data() + 16, sub.c_str(), subBytes + 2);
  memcpy(data.data() + 16 + subBytes + 2, print.c_str(), printBytes + 2);
  DWORD got = 0;
  const BOOL made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr,
                                    0, &got, nullptr);
  const DWORD made_err = GetLastError();
  // Made by an elevated process, it would belong to the Administrators: given to the user.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<BYTE> user(256);
  DWORD n = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &n));
  CloseHandle(token);
  PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const DWORD owned = SetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, self, nullptr, nullptr, nullptr);
  CloseHandle(h);
  ASSERT_TRUE(made) << made_err;
  ASSERT_EQ(owned, static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR sidText = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(self, &sidText));
  const std::string account = w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(sidText), wcslen(sidText));
  LocalFree(sidText);
  EXPECT_EQ(MakePrivateDir(link + "\\inner").message(),
            "reparse point " + link + " is owned by " + account +
                ", not by SYSTEM, the Administrators or TrustedInstaller");
  EXPECT_TRUE(fs::is_empty(d / "target")) << "nothing made through it";
  RemoveDirectoryW(Wide(link).c_str());
}

}  // namespace
}  // namespace ks::provider::file
