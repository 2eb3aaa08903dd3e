// The judgement of a directory on the way to a program's directory, from security descriptors
// written as SDDL: the usual lists of a volume's root and of ProgramData, lists that let others
// change the way, inherit-only and CREATOR OWNER entries, and the reparse points on the way.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "provider/file/dir_access_windows.h"
#include "w32/utf16.h"

namespace ks::provider::file::platform {
namespace dir_access_test {

// The running user of the table, and another one.
constexpr const char kSelf[] = "S-1-5-21-1-2-3-1001";
constexpr const char kOther[] = "S-1-5-21-1-2-3-1002";
constexpr const char kTrustedInstaller[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

std::wstring WideText(const std::string& s) {
  const std::u16string w = w32::Utf8ToUtf16(s);
  return std::wstring(w.begin(), w.end());
}

// "$SELF" and "$OTHER" in the SDDL stand for the two users, "$TI" for TrustedInstaller.
std::string Expand(std::string sddl) {
  for (const auto& [key, sid] : {std::pair<std::string, std::string>{"$SELF", kSelf}, {"$OTHER", kOther},
                                 {"$TI", kTrustedInstaller}}) {
    for (size_t at; (at = sddl.find(key)) != std::string::npos;) sddl.replace(at, key.size(), sid);
  }
  return sddl;
}

struct Sd {
  PSECURITY_DESCRIPTOR p = nullptr;
  explicit Sd(const std::string& sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(WideText(Expand(sddl)).c_str(), SDDL_REVISION_1,
                                                                     &p, nullptr))
        << sddl << ": " << GetLastError();
  }
  ~Sd() {
    if (p != nullptr) LocalFree(p);
  }
};

struct Sid {
  PSID p = nullptr;
  explicit Sid(const char* text) { EXPECT_TRUE(ConvertStringSidToSidW(WideText(text).c_str(), &p)); }
  ~Sid() {
    if (p != nullptr) LocalFree(p);
  }
};

constexpr const char kName[] = "C:\\way";
const std::string kOwnedBy = std::string("directory ") + kName + " is owned by ";
const std::string kNotTrusted = ", not by SYSTEM, the Administrators or the running user";
const std::string kWritable = std::string("directory ") + kName + " is writable by others ";

struct JudgeCase {
  const char* name;
  const char* sddl;
  DirPlace place;
  std::string refusal;  // empty: accepted
};

void ExpectJudged(const JudgeCase& c) {
  SCOPED_TRACE(c.name);
  Sd sd(c.sddl);
  Sid self(kSelf);
  if (sd.p == nullptr || self.p == nullptr) return;
  const core::Error err = JudgeDirAccess(kName, sd.p, self.p, c.place);
  EXPECT_EQ(err.message(), c.refusal) << c.sddl;
}

// The lists Windows gives a volume's root and the folders below it, and the program's own.
TEST(DirAccess, UsualListsOfTheSystemsFoldersAreAccepted) {
  const JudgeCase cases[] = {
      // Authenticated Users may make folders in the root (LC: add-subdirectory, this folder only),
      // and get modify rights only on what they make there (inherit-only).
      {"volume root", "O:$TIG:$TID:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)",
       DirPlace::kRoot, ""},
      // The Users may add files and folders; CREATOR OWNER gives the maker alone control of them.
      {"ProgramData", "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)",
       DirPlace::kAncestor, ""},
      {"Users", "O:SYG:SYD:PAI(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;WD)",
       DirPlace::kAncestor, ""},
      {"the running user's own folder", "O:$SELFD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;$SELF)",
       DirPlace::kAncestor, ""},
      {"the program's directory", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", DirPlace::kTarget, ""},
      {"empty access list: no one", "O:BAD:P", DirPlace::kTarget, ""},
      // Folders where others may add are no program's directory themselves.
      {"volume root as the program's directory",
       "O:$TID:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;;LC;;;AU)", DirPlace::kTarget,
       kWritable + "(S-1-5-11)"},
      {"ProgramData as the program's directory",
       "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;CI;DCLCRPCR;;;BU)", DirPlace::kTarget,
       kWritable + "(S-1-5-32-545)"},
  };
  for (const JudgeCase& c : cases) ExpectJudged(c);
}

TEST(DirAccess, ParentsOthersMayChangeAreRefused) {
  const JudgeCase cases[] = {
      {"Users may modify", "O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", DirPlace::kAncestor,
       kWritable + "(S-1-5-32-545)"},
      {"Everyone has generic write", "O:BAD:P(A;;FA;;;BA)(A;;GW;;;WD)", DirPlace::kAncestor, kWritable + "(S-1-1-0)"},
      {"Everyone has full control", "O:BAD:P(A;;FA;;;BA)(A;;FA;;;WD)", DirPlace::kRoot, kWritable + "(S-1-1-0)"},
      {"Users have generic all", "O:BAD:P(A;;FA;;;BA)(A;;GA;;;BU)", DirPlace::kAncestor, kWritable + "(S-1-5-32-545)"},
      {"Everyone may delete children", "O:BAD:P(A;;FA;;;BA)(A;;0x40;;;WD)", DirPlace::kRoot, kWritable + "(S-1-1-0)"},
      {"Users may change the access list", "O:BAD:P(A;;FA;;;BA)(A;;WD;;;BU)", DirPlace::kAncestor,
       kWritable + "(S-1-5-32-545)"},
      {"Users may take ownership", "O:BAD:P(A;;FA;;;BA)(A;;WO;;;BU)", DirPlace::kAncestor,
       kWritable + "(S-1-5-32-545)"},
      // DELETE renames the directory away from the way; a volume's root is renamed by no one.
      {"another user may rename it", "O:BAD:P(A;;FA;;;BA)(A;;SD;;;$OTHER)", DirPlace::kAncestor,
       kWritable + "(S-1-5-21-1-2-3-1002)"},
      {"another user may rename the root", "O:BAD:P(A;;FA;;;BA)(A;;SD;;;$OTHER)", DirPlace::kRoot, ""},
      // Adding is harmless above the program's directory, not in it.
      {"Users may add files and folders above", "O:BAD:P(A;;FA;;;BA)(A;;0x6;;;BU)", DirPlace::kAncestor, ""},
      {"Users may add files to it", "O:BAD:P(A;;FA;;;BA)(A;;0x2;;;BU)", DirPlace::kTarget, kWritable + "(S-1-5-32-545)"},
      {"Users may write its attributes", "O:BAD:P(A;;FA;;;BA)(A;;0x100;;;BU)", DirPlace::kTarget,
       kWritable + "(S-1-5-32-545)"},
      {"owned by another user", "O:$OTHERD:P(A;;FA;;;SY)", DirPlace::kAncestor,
       kOwnedBy + "S-1-5-21-1-2-3-1002" + kNotTrusted},
      {"owned by the Users", "O:BUD:P(A;;FA;;;SY)", DirPlace::kTarget, kOwnedBy + "S-1-5-32-545" + kNotTrusted},
      {"no owner", "D:P(A;;FA;;;SY)", DirPlace::kAncestor, kOwnedBy + "an unknown account" + kNotTrusted},
  };
  for (const JudgeCase& c : cases) ExpectJudged(c);
}

// A file whose contents decide what the program does is judged as the program's own directory:
// writing its data (FILE_WRITE_DATA is FILE_ADD_FILE) or appending to it is changing it.
TEST(DirAccess, AFileIsJudgedAsTheProgramsDirectory) {
  const std::string file = std::string("file ") + kName;
  const JudgeCase cases[] = {
      {"the Administrators', everyone reads", "O:BAD:P(A;;FA;;;BA)(A;;FR;;;WD)", DirPlace::kFile, ""},
      {"the running user's", "O:$SELFD:P(A;;FA;;;$SELF)", DirPlace::kFile, ""},
      {"Users may write it", "O:BAD:P(A;;FA;;;BA)(A;;0x2;;;BU)", DirPlace::kFile,
       file + " is writable by others (S-1-5-32-545)"},
      {"Everyone may append to it", "O:BAD:P(A;;FA;;;BA)(A;;0x4;;;WD)", DirPlace::kFile,
       file + " is writable by others (S-1-1-0)"},
      {"another user's", "O:$OTHERD:P(A;;FA;;;SY)", DirPlace::kFile,
       file + " is owned by S-1-5-21-1-2-3-1002" + kNotTrusted},
  };
  for (const JudgeCase& c : cases) ExpectJudged(c);
}

// A descriptor without an access list (SDDL's "D:NO_ACCESS_CONTROL", which Wine reads as an
// empty one) lets everyone do anything.
TEST(DirAccess, NoAccessListIsRefused) {
  Sid admins("S-1-5-32-544"), self(kSelf);
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, admins.p, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  for (DirPlace place : {DirPlace::kRoot, DirPlace::kAncestor, DirPlace::kTarget}) {
    EXPECT_EQ(JudgeDirAccess(kName, &sd, self.p, place).message(), kWritable + "(no access list: everyone)");
  }
}

TEST(DirAccess, InheritOnlyAndCreatorEntriesGiveNoOneTheDirectory) {
  const JudgeCase cases[] = {
      {"Everyone's full control inherited only", "O:BAD:P(A;;FA;;;BA)(A;OICIIO;FA;;;WD)", DirPlace::kTarget, ""},
      {"inherited only by files", "O:BAD:P(A;;FA;;;BA)(A;OIIO;FA;;;BU)", DirPlace::kAncestor, ""},
      {"CREATOR OWNER on the directory itself", "O:BAD:P(A;;FA;;;BA)(A;OICI;FA;;;CO)", DirPlace::kTarget, ""},
      {"CREATOR GROUP on the directory itself", "O:BAD:P(A;;FA;;;BA)(A;OICI;FA;;;CG)", DirPlace::kTarget, ""},
      {"OWNER RIGHTS with a trusted owner", "O:BAD:P(A;;FA;;;BA)(A;;FA;;;S-1-3-4)", DirPlace::kTarget, ""},
      {"OWNER RIGHTS with another owner", "O:$OTHERD:P(A;;FA;;;BA)(A;;FA;;;S-1-3-4)", DirPlace::kTarget,
       kOwnedBy + "S-1-5-21-1-2-3-1002" + kNotTrusted},
      // An inherited entry (ID) applies to the directory as any other.
      {"inherited from above", "O:BAD:AI(A;;FA;;;BA)(A;ID;FA;;;BU)", DirPlace::kAncestor, kWritable + "(S-1-5-32-545)"},
      // Deny entries are not counted: the allow entry alone decides.
      {"denied and allowed", "O:BAD:P(D;;SD;;;BU)(A;;FA;;;BA)(A;;SD;;;BU)", DirPlace::kAncestor,
       kWritable + "(S-1-5-32-545)"},
  };
  for (const JudgeCase& c : cases) ExpectJudged(c);
}

// A junction or symbolic link on the way is followed only when an account that could change
// anything anyway made it, and no one else may change it.
TEST(DirAccess, AReparsePointOnTheWayIsFollowedOnlyWhenTheSystemsAndUnchangeable) {
  const std::string link = std::string("reparse point ") + kName + " is owned by ";
  const std::string notSystem = ", not by SYSTEM, the Administrators or TrustedInstaller";
  const JudgeCase cases[] = {
      {"like Documents and Settings", "O:SYG:SYD:PAI(D;;CC;;;WD)(A;;0x1200a9;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)",
       DirPlace::kLink, ""},
      {"the Administrators'", "O:BAD:P(A;;FA;;;BA)(A;;0x1200a9;;;BU)", DirPlace::kLink, ""},
      {"TrustedInstaller's", "O:$TID:P(A;;FA;;;$TI)(A;;0x1200a9;;;BU)", DirPlace::kLink, ""},
      {"the running user's", "O:$SELFD:P(A;;FA;;;SY)(A;;FA;;;$SELF)", DirPlace::kLink, link + kSelf + notSystem},
      {"another user's", "O:$OTHERD:P(A;;FA;;;SY)", DirPlace::kLink, link + kOther + notSystem},
      // Writing its data sets where it leads.
      {"the Administrators' that Users may write", "O:BAD:P(A;;FA;;;BA)(A;;0x116;;;BU)", DirPlace::kLink,
       kWritable + "(S-1-5-32-545)"},
  };
  for (const JudgeCase& c : cases) ExpectJudged(c);
}

}  // namespace dir_access_test
}  // namespace ks::provider::file::platform
