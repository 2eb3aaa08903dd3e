/*
 * Carries the log file's handle operations out with Win32 calls, keeping no state between them.
 * Paths arrive as UTF-8 and go through Wide before they reach CreateFileW, and failures are worded
 * by PathError from the last error code. Replaced asks DeletePending first and compares file
 * identities only when no deletion is pending.
 */
#include <windows.h>

#include <string>

#include "log/logfile/file.h"

namespace ks::log::logfile::os {
namespace {

// Converts in two calls, the first measuring and the second filling. The length is passed
// explicitly, so no terminator is counted; an empty text returns early because the API rejects a
// length of zero.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

core::Error PathError(const char* op, const std::string& path, DWORD err) {
  char* buf = nullptr;
  // The system allocates the text, hence the LocalFree below. Inserts are ignored because no
  // arguments are supplied for them. A code without a text gives n = 0 and reads "error <code>".
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string reason = n ? std::string(buf, n) : "error " + std::to_string(err);
  if (buf) LocalFree(buf);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) reason.pop_back();
  return core::Error::New(std::string(op) + " " + path + ": " + reason);
}

}  // namespace

// Asks for append access without general write access, so that each write lands at the end of the
// file; the attribute right serves the queries made on the handle later.
core::Result<Handle> OpenAppend(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // not inherited by children
  // Sharing delete lets other programs remove or move the log away while it is open; the writer
  // notices and recreates it.
  // A link (reparse point) at the name is opened as itself and refused, never followed.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {-1, PathError("open", path, GetLastError())};
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi) ||
      (fi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    return {-1, core::Error::New("open " + path + ": not a regular file")};
  }
  return {reinterpret_cast<Handle>(h), {}};
}

core::Result<size_t> WriteAll(Handle h, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so a pass offers at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5 GiB when each pass is taken whole.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(h), data.data() + done, chunk, &n, nullptr)) {
      return {done, PathError("write", path, GetLastError())};
    }
    done += n;
  }
  return {done, {}};
}

core::Error Close(Handle h, const std::string& path) {
  if (!CloseHandle(reinterpret_cast<HANDLE>(h))) return PathError("close", path, GetLastError());
  return {};
}

core::Result<int64_t> Size(Handle h) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h), &size)) return {0, PathError("size", "log file", GetLastError())};
  return {static_cast<int64_t>(size.QuadPart), {}};
}

bool Replaced(Handle h, const std::string& path) {
  // The name of a file being deleted stays until its last handle closes: its pending deletion
  // counts as gone.
  if (DeletePending(h)) return true;
  BY_HANDLE_FILE_INFORMATION open{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(h), &open)) return true;
  // Access 0 is enough to query the file's identity, and sharing everything lets this short-lived
  // handle coexist with the log's own.
  HANDLE named = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return true;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(named, &info);
  CloseHandle(named);
  // A file is identified by its volume's serial number and the two halves of its index there; one
  // difference means another file.
  return !ok || info.dwVolumeSerialNumber != open.dwVolumeSerialNumber ||
         info.nFileIndexHigh != open.nFileIndexHigh || info.nFileIndexLow != open.nFileIndexLow;
}

// A failed query answers false, which leaves Replaced to decide by its own queries.
bool DeletePending(Handle h) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(h), FileStandardInfo, &info, sizeof info) &&
         info.DeletePending;
}

Handle Stderr() { return reinterpret_cast<Handle>(GetStdHandle(STD_ERROR_HANDLE)); }

}  // namespace ks::log::logfile::os
