// Operations on names on Windows.
#include <windows.h>

#include "provider/file/fsops.h"
#include "provider/file/path_error.h"
#include "w32/utf16.h"

namespace ks::provider::file::platform {

namespace {
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
}  // namespace

core::Error MkdirAll(const std::string& dir, uint32_t perm) {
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
    if (core::Error err = MkdirAll(dir.substr(0, slash), perm)) return err;
  }
  if (!CreateDirectoryW(W(wide), nullptr)) {
    const DWORD e = GetLastError();
    const DWORD now = GetFileAttributesW(W(wide));
    if (e == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return PathError("mkdir", dir, e);
  }
  return {};
}

core::Error CheckPrivateDir(const std::string&) { return {}; }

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
