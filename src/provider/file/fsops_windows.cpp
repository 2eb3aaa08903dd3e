// Operations on names on Windows.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <deque>
#include <vector>

#include "core/fmt.h"
#include "core/strings.h"
#include "provider/file/dir_access_windows.h"
#include "provider/file/fsops.h"
#include "provider/file/path_error.h"
#include "w32/utf16.h"

namespace ks::provider::file::platform {

namespace {

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::string Utf8(const wchar_t* s, size_t n) { return w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(s), n); }

// The program's directories: full control for SYSTEM and the Administrators, for the directory
// and everything made in it, and nothing inherited from above (protected).
constexpr const wchar_t kPrivateSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A security descriptor made by the system, freed with its owner.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  ~Descriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
};

// The handles of the directories judged on the way, held until the walk ends. They are opened
// without delete sharing: while they are held, none of them can be renamed or removed.
struct HeldDirs {
  std::vector<HANDLE> handles;
  HeldDirs() = default;
  HeldDirs(const HeldDirs&) = delete;
  ~HeldDirs() {
    for (HANDLE h : handles) CloseHandle(h);
  }
};

// A handle closed with its owner unless released; err: the system's error when it is not open.
struct DirHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  DirHandle() = default;
  explicit DirHandle(HANDLE v) : h(v), err(v == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle(DirHandle&& o) noexcept : h(o.h), err(o.err) { o.h = INVALID_HANDLE_VALUE; }
  DirHandle& operator=(DirHandle&& o) noexcept {
    if (this != &o) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      h = o.h;
      err = o.err;
      o.h = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  ~DirHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE r = h;
    h = INVALID_HANDLE_VALUE;
    return r;
  }
};

// A name cut at its root: "C:\", "\\server\share\" (the "\\?\" forms are named without the
// prefix), and the elements below it.
struct Way {
  std::string root;
  std::deque<std::string> elements;
  std::string full;  // the root and the elements, as the walk names the last one
};

core::Result<Way> SplitWay(const std::string& dir) {
  const std::u16string wide = w32::Utf8ToUtf16(dir.empty() ? "." : dir);
  std::vector<wchar_t> full(MAX_PATH);
  for (;;) {
    const DWORD n = GetFullPathNameW(W(wide), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {{}, PathError("open", dir, GetLastError())};
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n + 1);
  }
  std::string path = Utf8(full.data(), full.size());
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) {
    path = "\\\\" + path.substr(8);
  } else if (path.rfind("\\\\?\\", 0) == 0 && path.size() >= 7 && path[5] == ':' && path[6] == '\\') {
    path = path.substr(4);
  }
  size_t rootEnd = 0;
  if (path.size() >= 3 && path[1] == ':' && path[2] == '\\') {
    rootEnd = 3;
  } else if (path.rfind("\\\\", 0) == 0 && path.rfind("\\\\?\\", 0) != 0 && path.rfind("\\\\.\\", 0) != 0) {
    const size_t server = path.find('\\', 2);
    const size_t share = server == std::string::npos ? server : path.find('\\', server + 1);
    if (server != std::string::npos && server > 2 && share != server + 1) {
      rootEnd = share == std::string::npos ? path.size() : share + 1;
    }
  }
  if (rootEnd == 0) return {{}, PathError("open", dir, ERROR_INVALID_NAME)};
  Way way;
  way.root = path.substr(0, rootEnd);
  if (way.root.back() != '\\') way.root += '\\';
  for (const std::string& e : core::Split(path.substr(std::min(rootEnd, path.size())), "\\")) {
    if (e.empty() || e == ".") continue;
    // Only a name of the "\\?\" form keeps these; it names no directory on the way.
    if (e == "..") return {{}, PathError("open", dir, ERROR_INVALID_NAME)};
    way.elements.push_back(e);
    way.full = way.full.empty() ? way.root + e : way.full + "\\" + e;
  }
  if (way.full.empty()) way.full = way.root;
  return {std::move(way), {}};
}

std::string JoinName(const std::string& dir, const std::string& elem) {
  return dir.back() == '\\' ? dir + elem : dir + "\\" + elem;
}

// Opens name for reading its security and attributes, and for access, without delete sharing:
// a reparse point itself, unless follow.
DirHandle OpenOnWay(const std::string& name, DWORD access, bool follow = false) {
  const std::u16string wide = w32::Utf8ToUtf16(name);
  return DirHandle(CreateFileW(W(wide), access | READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
}

// Whether the open file is a reparse point that names another (a junction or symbolic link).
bool IsLink(HANDLE h, DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsReparseTagNameSurrogate(tag.ReparseTag);
}

// Judges the open file of name at place by its owner and access list.
core::Error Judge(HANDLE h, const std::string& name, DirPlace place) {
  Descriptor d;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &d.sd);
  if (rc != ERROR_SUCCESS) return PathError("GetSecurityInfo", name, rc);
  const std::vector<BYTE>& self = ProcessUser();
  return JudgeDirAccess(name, d.sd, self.empty() ? nullptr : const_cast<BYTE*>(self.data()), place);
}

// The link of name followed: what it leads to, open with the rights and sharing of OpenOnWay,
// and its full name ("\\?\C:\..."). The link lies in a directory judged and held, and was judged
// itself, so no one else can swap or change it before it is followed.
struct Followed {
  DirHandle dir;
  std::string name;
};

core::Result<Followed> Follow(const std::string& name, DWORD access) {
  Followed out;
  out.dir = OpenOnWay(name, access, true);
  if (!out.dir.ok()) return {{}, PathError("open", name, out.dir.err)};
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(out.dir.h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {{}, PathError("readlink", name, GetLastError())};
    if (n < buf.size()) {
      out.name = Utf8(buf.data(), n);
      return {std::move(out), {}};
    }
    buf.resize(n + 1);
  }
}

bool SameName(const std::string& a, const std::string& b) {
  const std::u16string x = w32::Utf8ToUtf16(a), y = w32::Utf8ToUtf16(b);
  return CompareStringOrdinal(W(x), -1, W(y), -1, TRUE) == CSTR_EQUAL;
}

// Makes the missing directory name, in a parent judged and held, for the program alone.
core::Error MakeDir(const std::string& name, PSECURITY_DESCRIPTOR sd) {
  const std::u16string wide = w32::Utf8ToUtf16(name);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (!CreateDirectoryW(W(wide), &sa)) {
    const DWORD e = GetLastError();
    // Made meanwhile by someone else: judged as found.
    if (e == ERROR_ALREADY_EXISTS) return {};
    return PathError("mkdir", name, e);
  }
  // Set once more: a file system that took the creation's list as a mere hint (or merged the
  // parent's into it) gets exactly this one.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) return {};
  DirHandle h(CreateFileW(W(wide), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return PathError("open", name, h.err);
  const DWORD rc = SetSecurityInfo(h.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return PathError("SetSecurityInfo", name, rc);
  return {};
}

constexpr int kMaxLinks = 40;

}  // namespace

core::Result<std::shared_ptr<PlatformFile>> OpenPrivateDir(const std::string& dir, uint32_t perm) {
  auto [way, werr] = SplitWay(dir);
  if (werr) return {nullptr, werr};
  Descriptor made;
  if (perm != 0 &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1, &made.sd, nullptr)) {
    return {nullptr, PathError("mkdir", dir, GetLastError())};
  }
  HeldDirs held;
  std::string at = way.root;
  bool atRoot = true;
  int links = 0;
  DirHandle cur = OpenOnWay(at, way.elements.empty() ? FILE_LIST_DIRECTORY : 0);
  for (;;) {
    if (!cur.ok()) return {nullptr, PathError("open", at, cur.err)};
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(cur.h, &fi)) return {nullptr, PathError("stat", at, GetLastError())};
    if (IsLink(cur.h, fi.dwFileAttributes)) {
      // Followed only when no one else could have made or changed it; its target is walked
      // from its own root, and judged the same way.
      if (core::Error err = Judge(cur.h, at, DirPlace::kLink)) return {nullptr, err};
      if (++links > kMaxLinks) return {nullptr, PathError("open", dir, ERROR_CANT_RESOLVE_FILENAME)};
      const DWORD list = way.elements.empty() ? FILE_LIST_DIRECTORY : 0;
      auto [target, terr] = Follow(at, list);
      if (terr) return {nullptr, terr};
      auto [to, toErr] = SplitWay(target.name);
      if (toErr) return {nullptr, toErr};
      held.handles.push_back(cur.release());
      if (SameName(to.full, at)) {
        // A volume's root (mounted at this folder, whose name is its only one): the way goes on
        // from it here.
        cur = std::move(target.dir);
        atRoot = true;
        continue;
      }
      to.elements.insert(to.elements.end(), way.elements.begin(), way.elements.end());
      way = std::move(to);
      at = way.root;
      atRoot = true;
      cur = OpenOnWay(at, way.elements.empty() ? FILE_LIST_DIRECTORY : 0);
      continue;
    }
    if ((fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {nullptr, PathError("open", at, ERROR_DIRECTORY)};
    const DirPlace place = way.elements.empty() ? DirPlace::kTarget : atRoot ? DirPlace::kRoot : DirPlace::kAncestor;
    if (core::Error err = Judge(cur.h, at, place)) return {nullptr, err};
    if (way.elements.empty()) break;
    // Everything above the next one was judged and is held: only now may it be made.
    held.handles.push_back(cur.release());
    const std::string next = JoinName(at, way.elements.front());
    way.elements.pop_front();
    const DWORD list = way.elements.empty() ? FILE_LIST_DIRECTORY : 0;
    cur = OpenOnWay(next, list);
    if (!cur.ok() && perm != 0 && (cur.err == ERROR_FILE_NOT_FOUND || cur.err == ERROR_PATH_NOT_FOUND)) {
      if (core::Error err = MakeDir(next, made.sd)) return {nullptr, err};
      cur = OpenOnWay(next, list);
    }
    at = next;
    atRoot = false;
  }
  return {std::make_shared<PlatformFile>(reinterpret_cast<PlatformFile::Handle>(cur.release()), dir), {}};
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

core::Error RenameDurably(PlatformFile&, const std::string& from, const std::string& to) {
  const std::u16string a = w32::Utf8ToUtf16(from), b = w32::Utf8ToUtf16(to);
  if (MoveFileExW(W(a), W(b), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  return LinkError("rename", from, to, GetLastError());
}

core::Error RemoveAt(PlatformFile&, const std::string& name) {
  const std::u16string wide = w32::Utf8ToUtf16(name);
  if (DeleteFileW(W(wide))) return {};
  return PathError("remove", name, GetLastError());
}

core::Error ChmodOpen(PlatformFile& f, FileMode mode) {
  // A second handle of the very file (no name is looked up), with the rights to read and change
  // its attributes, which the first may lack.
  DirHandle h(ReOpenFile(reinterpret_cast<HANDLE>(f.handle()), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.ok()) return PathError("chmod", f.Name(), h.err);
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic)) {
    return PathError("chmod", f.Name(), GetLastError());
  }
  // Only the owner's write bit has a meaning here: the read-only attribute.
  DWORD attrs = basic.FileAttributes;
  if ((mode & 0200) != 0) {
    attrs &= ~DWORD{FILE_ATTRIBUTE_READONLY};
  } else {
    attrs |= FILE_ATTRIBUTE_READONLY;
  }
  if (attrs == basic.FileAttributes) return {};
  FILE_BASIC_INFO set{};  // times of zero stay as they are
  set.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
  if (!SetFileInformationByHandle(h.h, FileBasicInfo, &set, sizeof set)) {
    return PathError("chmod", f.Name(), GetLastError());
  }
  return {};
}

core::Error JudgeOwnFile(PlatformFile& f) {
  auto [info, err] = f.Stat();
  if (err) return err;
  if (!info.IsRegular()) {
    return Refused(core::Errorf("%s is not a regular file (%s)", f.Name(), ModeString(info.mode)));
  }
  return {};
}

core::Error JudgeTrustedFile(PlatformFile& f) {
  if (core::Error err = JudgeOwnFile(f)) return err;
  return Judge(reinterpret_cast<HANDLE>(f.handle()), f.Name(), DirPlace::kFile);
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

}  // namespace ks::provider::file::platform
