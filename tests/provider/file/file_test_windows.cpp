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

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace ks::provider::file
