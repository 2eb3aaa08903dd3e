/*
 * Judges one directory, link or file from its security descriptor, first by its owner and then by
 * its access list. JudgeDirAccess picks the refused rights by DirPlace, Allowed unpacks an entry
 * into a rights mask and an account, and the first untrusted account holding a refused right ends
 * the walk with an error. ProcessUser reads the running user's SID once per process, in a form
 * that can serve as self.
 */
#include <windows.h>

#include <sddl.h>

#include <cstring>
#include <cwchar>

#include "core/fmt.h"
#include "provider/file/dir_access_windows.h"
#include "w32/utf16.h"

namespace ks::provider::file::platform {

namespace dir_access {

// The rights that let another account change what the program's directory holds, or who may.
constexpr DWORD kTargetRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES |
                                FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                MAXIMUM_ALLOWED;
// The rights that let another account take away or replace what lies below a directory on the
// way: its entries, the directory itself (as the entry of its parent), or its access list.
constexpr DWORD kAncestorRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                  MAXIMUM_ALLOWED;

// Compared as SID text through AccountText, where SYSTEM and the Administrators are tested by
// their WELL_KNOWN_SID_TYPE.
constexpr const char kTrustedInstaller[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// SYSTEM, the Administrators or TrustedInstaller.
bool SystemAccount(PSID sid) {
  return IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
         AccountText(sid) == kTrustedInstaller;
}

DWORD RefusedRights(DirPlace place) {
  switch (place) {
    // A volume's root is no entry of a parent directory, so DELETE on it cannot rename the way;
    // the other ancestor rights still count.
    case DirPlace::kRoot: return kAncestorRights & ~DWORD{DELETE};
    case DirPlace::kAncestor: return kAncestorRights;
    case DirPlace::kLink:
    case DirPlace::kTarget:
    case DirPlace::kFile: return kTargetRights;
  }
  return kTargetRights;
}

// The rights and the account of an allow entry; false for any other kind of entry.
bool Allowed(const ACE_HEADER* head, DWORD* mask, PSID* sid) {
  const auto* base = reinterpret_cast<const BYTE*>(head);
  switch (head->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // The callback form shares this layout up to the SID and keeps its condition behind it. The
      // condition is not evaluated, so a conditional grant counts as a full one.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(head);
      *mask = ace->Mask;
      *sid = const_cast<DWORD*>(&ace->SidStart);
      return true;
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(head);
      // Each GUID is stored only when its flag is set, so the SID has no fixed place: it starts at
      // byte 12 with neither, 28 with one and 44 with both.
      size_t at = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
      if ((ace->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      if ((ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      *mask = ace->Mask;
      *sid = const_cast<BYTE*>(base + at);
      return true;
    }
    default: return false;
  }
}

// An entry for an account that no access check ever matches (CREATOR OWNER and CREATOR GROUP
// stand for the maker of what is made inside), or for the owner (OWNER RIGHTS).
bool MatchesNoOther(PSID sid) {
  return IsWellKnown(sid, WinCreatorOwnerSid) || IsWellKnown(sid, WinCreatorGroupSid) ||
         IsWellKnown(sid, WinCreatorOwnerRightsSid);
}

}  // namespace dir_access

bool TrustedAccount(PSID sid, PSID self) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  if (dir_access::SystemAccount(sid)) return true;
  return self != nullptr && EqualSid(sid, self);
}

std::string AccountText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text), wcslen(text));
  LocalFree(text);
  return out;
}

const std::vector<BYTE>& ProcessUser() {
  static const std::vector<BYTE> user = [] {
    std::vector<BYTE> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    DWORD n = 0;
    // Called without a buffer, this fails but leaves the needed size in n. If n stays 0, the
    // returned SID is empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<BYTE> buf(n);
    if (n != 0 && GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
      PSID s = reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid;
      // s points into buf, which ends with this lambda, so the SID's bytes are copied out.
      sid.resize(GetLengthSid(s));
      CopySid(static_cast<DWORD>(sid.size()), sid.data(), s);
    }
    CloseHandle(token);
    return sid;
  }();
  return user;
}

core::Error JudgeDirAccess(const std::string& name, PSECURITY_DESCRIPTOR sd, PSID self, DirPlace place) {
  const char* what = place == DirPlace::kFile ? "file" : "directory";
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // A null owner fails either test below and is reported as an unknown account.
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) owner = nullptr;
  if (place == DirPlace::kLink) {
    if (owner == nullptr || !dir_access::SystemAccount(owner)) {
      return core::Errorf("reparse point %s is owned by %s, not by SYSTEM, the Administrators or TrustedInstaller",
                          name, AccountText(owner));
    }
  } else if (!TrustedAccount(owner, self)) {
    return core::Errorf("%s %s is owned by %s, not by SYSTEM, the Administrators or the running user", what, name,
                        AccountText(owner));
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return core::Errorf("%s %s is writable by others (%s)", what, name, "no access list: everyone");
  }
  const DWORD refused = dir_access::RefusedRights(place);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* head = static_cast<const ACE_HEADER*>(ace);
    DWORD mask = 0;
    PSID sid = nullptr;
    // Leaving out deny entries can only overstate what an account may do, so it errs towards
    // refusal. Allowed has to run before the next line because it fills mask and sid.
    if ((head->AceFlags & INHERIT_ONLY_ACE) != 0 || !dir_access::Allowed(head, &mask, &sid)) continue;
    // One shared bit is enough. Ordinary users with FILE_ADD_SUBDIRECTORY (0x4) as their only
    // write right give 0 on an ancestor and pass; on the target the same entry leaves 0x4 and is
    // refused.
    if ((mask & refused) == 0 || !IsValidSid(sid) || dir_access::MatchesNoOther(sid)) continue;
    if (!TrustedAccount(sid, self)) {
      return core::Errorf("%s %s is writable by others (%s)", what, name, AccountText(sid));
    }
  }
  return {};
}

}  // namespace ks::provider::file::platform
