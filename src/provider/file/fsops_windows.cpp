// Operations on names on Windows.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <vector>

#include "core/fmt.h"
#include "provider/file/fsops.h"
#include "provider/file/path_error.h"
#include "w32/utf16.h"

namespace ks::provider::file::platform {

namespace {
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
}  // namespace

namespace {

// The program's directories: full control for SYSTEM and the Administrators, for the directory
// and everything made in it, and nothing inherited from above (protected).
constexpr const wchar_t kPrivateSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The rights that let an account change what a directory holds or who may.
constexpr DWORD kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES |
                               FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                               MAXIMUM_ALLOWED;

// A security descriptor made from SDDL, freed with its owner.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Descriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
};

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text), wcslen(text));
  LocalFree(text);
  return out;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The account the process runs as.
std::vector<BYTE> TokenUser() {
  std::vector<BYTE> buf;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buf;
  DWORD n = 0;
  GetTokenInformation(token, ::TokenUser, nullptr, 0, &n);
  buf.resize(n);
  if (n == 0 || !GetTokenInformation(token, ::TokenUser, buf.data(), n, &n)) buf.clear();
  CloseHandle(token);
  return buf;
}

// SYSTEM, the Administrators, the installer service and the account the process runs as.
bool Trusted(PSID sid) {
  if (IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid)) return true;
  static const std::vector<BYTE> self = TokenUser();
  if (!self.empty() && EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(self.data())->User.Sid)) return true;
  return SidText(sid) == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";  // TrustedInstaller
}

core::Error MakeDirs(const std::string& dir, SECURITY_ATTRIBUTES* sa) {
  const std::u16string wide = w32::Utf8ToUtf16(dir);
  const DWORD attrs = GetFileAttributesW(W(wide));
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return PathError("mkdir", dir, ERROR_DIRECTORY);
  }
  size_t end = dir.size();
  while (end > 1 && (dir[end - 1] == '/' || dir[end - 1] == '\\')) --end;
  const size_t slash = dir.find_last_of("/\\", end - 1);
  // A drive ("C:") or a root is never made.
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && dir[1] == ':') && dir[slash - 1] != ':') {
    if (core::Error err = MakeDirs(dir.substr(0, slash), sa)) return err;
  }
  if (!CreateDirectoryW(W(wide), sa)) {
    const DWORD e = GetLastError();
    const DWORD now = GetFileAttributesW(W(wide));
    if (e == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return PathError("mkdir", dir, e);
  }
  // Set once more by name: a file system that took the creation's list as a mere hint (or
  // merged the parent's into it) gets exactly this one.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted) && present) {
    const DWORD rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(W(wide)), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return PathError("SetNamedSecurityInfo", dir, rc);
  }
  return {};
}

// The owner and the access list of the directory (not of what it holds).
core::Error JudgeDir(const std::string& dir) {
  const std::u16string wide = w32::Utf8ToUtf16(dir);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(W(wide), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return PathError("GetNamedSecurityInfo", dir, rc);
  Descriptor hold{sd};
  if (owner != nullptr && !Trusted(owner)) {
    return core::Errorf("directory %s is owned by %s, not by SYSTEM, the Administrators or the running user", dir,
                        SidText(owner));
  }
  if (dacl == nullptr) return core::Errorf("directory %s is writable by others (%s)", dir, "no access list: everyone");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* head = static_cast<const ACE_HEADER*>(ace);
    if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kWriteRights) != 0 && !Trusted(sid)) {
      return core::Errorf("directory %s is writable by others (%s)", dir, SidText(sid));
    }
  }
  return {};
}

}  // namespace

core::Result<std::shared_ptr<PlatformFile>> OpenPrivateDir(const std::string& dir, uint32_t perm) {
  if (perm != 0) {
    Descriptor d;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1, &d.sd, nullptr)) {
      return {nullptr, PathError("mkdir", dir, GetLastError())};
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
    if (core::Error err = MakeDirs(dir, &sa)) return {nullptr, err};
  }
  // Held without delete sharing: while it is open, no one can rename or remove it.
  const std::u16string wide = w32::Utf8ToUtf16(dir);
  HANDLE h = CreateFileW(W(wide), FILE_LIST_DIRECTORY | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {nullptr, PathError("open", dir, GetLastError())};
  auto f = std::make_shared<PlatformFile>(reinterpret_cast<PlatformFile::Handle>(h), dir);
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) return {nullptr, PathError("stat", dir, GetLastError())};
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {nullptr, PathError("open", dir, ERROR_DIRECTORY)};
  }
  if (core::Error err = JudgeDir(dir)) return {nullptr, err};
  return {f, {}};
}

core::Error CheckPrivateDir(const std::string& dir) {
  auto [d, err] = OpenPrivateDir(dir, 0);
  if (err) return err;
  return d->Close();
}

core::Result<std::shared_ptr<PlatformFile>> OpenAt(PlatformFile&, const std::string& name, int flag, uint32_t perm) {
  return OsOpenFile(name, flag, perm);
}

core::Error RenameAt(PlatformFile&, const std::string& from, const std::string& to) { return Rename(from, to); }

core::Error RemoveAt(PlatformFile&, const std::string& name) {
  const std::u16string wide = w32::Utf8ToUtf16(name);
  if (DeleteFileW(W(wide))) return {};
  return PathError("remove", name, GetLastError());
}

core::Error ChmodOpen(PlatformFile& f, FileMode mode) { return Chmod(f.Name(), mode); }

core::Error JudgeOwnFile(PlatformFile& f) {
  auto [info, err] = f.Stat();
  if (err) return err;
  if (!info.IsRegular()) return core::Errorf("%s is not a regular file (%s)", f.Name(), ModeString(info.mode));
  return {};
}

core::Error Remove(const std::string& name) {
  const std::u16string wide = w32::Utf8ToUtf16(name);
  if (DeleteFileW(W(wide))) return {};
  const DWORD e = GetLastError();
  // The read-only attribute (a file made without the owner's write bit, a lock file) does not
  // keep a file from being removed elsewhere: cleared for the removal, put back if it fails.
  const DWORD before = GetFileAttributesW(W(wide));
  if (e == ERROR_ACCESS_DENIED && before != INVALID_FILE_ATTRIBUTES && (before & FILE_ATTRIBUTE_READONLY) != 0 &&
      (before & FILE_ATTRIBUTE_DIRECTORY) == 0 && SetFileAttributesW(W(wide), before & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (DeleteFileW(W(wide))) return {};
    SetFileAttributesW(W(wide), before);
  }
  if (RemoveDirectoryW(W(wide))) return {};
  const DWORD attrs = GetFileAttributesW(W(wide));
  const bool isDir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return PathError("remove", name, isDir ? GetLastError() : e);
}

core::Error Rename(const std::string& from, const std::string& to) {
  const std::u16string a = w32::Utf8ToUtf16(from), b = w32::Utf8ToUtf16(to);
  if (MoveFileExW(W(a), W(b), MOVEFILE_REPLACE_EXISTING)) return {};
  return LinkError("rename", from, to, GetLastError());
}

core::Error Chmod(const std::string& name, FileMode mode) {
  const std::u16string wide = w32::Utf8ToUtf16(name);
  DWORD attrs = GetFileAttributesW(W(wide));
  if (attrs == INVALID_FILE_ATTRIBUTES) return PathError("chmod", name, GetLastError());
  // Only the owner's write bit has a meaning here: the read-only attribute.
  if ((mode & 0200) != 0) {
    attrs &= ~DWORD{FILE_ATTRIBUTE_READONLY};
  } else {
    attrs |= FILE_ATTRIBUTE_READONLY;
  }
  if (!SetFileAttributesW(W(wide), attrs)) return PathError("chmod", name, GetLastError());
  return {};
}

}  // namespace ks::provider::file::platform
