// The platform file on Windows: a handle from CreateFileW with read, write and delete sharing.
#include <windows.h>

#include "provider/file/path_error.h"
#include "provider/file/platform_file.h"
#include "w32/utf16.h"

namespace ks::provider::file {

namespace {

HANDLE h(PlatformFile::Handle v) { return reinterpret_cast<HANDLE>(v); }

// Works because wchar_t is 16 bits wide on Windows. The pointer is into s, so the string must
// outlive the call that uses it; callers therefore keep it in a variable.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

core::Time FromFiletime(const FILETIME& ft) {
  // 100 ns units since 1601-01-01.
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The constant is the Unix epoch counted in those units. Subtracting it and multiplying by 100
  // gives Unix nanoseconds: a t of 116444736000000001 becomes 100.
  return core::FromUnixNano((t - 116444736000000000LL) * 100);
}

FileInfo FromInformation(const std::string& name, const BY_HANDLE_FILE_INFORMATION& fi) {
  FileInfo info;
  // Windows accepts both separators, so the name starts after whichever comes last.
  const size_t slash = name.find_last_of("/\\");
  info.name = slash == std::string::npos ? name : name.substr(slash + 1);
  // Size and file index come as two 32-bit halves; the high one is widened before the shift, or
  // its bits would be lost. High 1 and low 5 make 4294967301.
  info.size = static_cast<int64_t>((static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  info.mode = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  // A directory also gets the search bits: 0666 becomes 0777, and a read-only one goes from 0444
  // to 0555.
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) info.mode = kModeDir | (info.mode | 0111);
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) info.mode |= kModeSymlink;
  info.modTime = FromFiletime(fi.ftLastWriteTime);
  // BY_HANDLE_FILE_INFORMATION has no change time, so the last write stands in for it.
  info.changeTime = info.modTime;
  info.id = {fi.dwVolumeSerialNumber, (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
  info.links = fi.nNumberOfLinks;
  return info;
}

core::Error Closed(const char* op, const std::string& name) {
  return core::Error::New(std::string(op) + " " + name + ": file already closed");
}

}  // namespace

// FindFirstFileW opens the search and delivers the first entry in the same call, hence pending:
// that entry must be handed out before FindNextFileW overwrites data.
struct PlatformFile::DirState {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  bool pending = false;  // data holds an entry not handed out yet
  bool done = false;
  ~DirState() {
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
};

void PlatformFile::DirDeleter::operator()(DirState* d) const { delete d; }

PlatformFile::~PlatformFile() {
  dir_.reset();
  if (handle_ != kInvalid) CloseHandle(h(handle_));
}

core::Error PlatformFile::Close() {
  if (handle_ == kInvalid) return Closed("close", name_);
  dir_.reset();
  const bool ok = CloseHandle(h(handle_)) != 0;
  // Read before anything else can replace the thread's last error. The handle is marked invalid
  // even when closing failed, so neither a second Close nor the destructor tries it again.
  const DWORD e = GetLastError();
  handle_ = kInvalid;
  if (!ok) return PathError("close", name_, e);
  return {};
}

core::Result<size_t> PlatformFile::Read(void* buf, size_t n) {
  if (handle_ == kInvalid) return {0, Closed("read", name_)};
  DWORD got = 0;
  // ReadFile takes a 32-bit count. A plain cast would turn a request of 0x100000000 bytes into 0,
  // and the empty result would then pass for the end of the file. The cap makes it a short read
  // instead.
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!ReadFile(h(handle_), buf, want, &got, nullptr)) {
    const DWORD e = GetLastError();
    // A pipe whose writing end has been closed reports an error rather than zero bytes; for the
    // caller that is an ordinary end of input.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return {0, ErrEOF};
    return {0, PathError("read", name_, e)};
  }
  if (got == 0 && n > 0) return {0, ErrEOF};
  return {got, {}};
}

core::Result<size_t> PlatformFile::Write(const void* buf, size_t n) {
  if (handle_ == kInvalid) return {0, Closed("write", name_)};
  size_t done = 0;
  // Large buffers go out in pieces of at most 0x40000000 bytes, and a partial write continues from
  // where it stopped. On failure the caller learns how much was written before it.
  while (done < n) {
    const size_t left = n - done;
    const DWORD want = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD put = 0;
    if (!WriteFile(h(handle_), static_cast<const char*>(buf) + done, want, &put, nullptr)) {
      return {done, PathError("write", name_, GetLastError())};
    }
    done += put;
  }
  return {done, {}};
}

core::Error PlatformFile::Sync() {
  if (handle_ == kInvalid) return Closed("sync", name_);
  if (FlushFileBuffers(h(handle_))) return {};
  return PathError("sync", name_, GetLastError());
}

core::Result<int64_t> PlatformFile::Seek(int64_t offset, int whence) {
  if (handle_ == kInvalid) return {0, Closed("seek", name_)};
  LARGE_INTEGER dist, at;
  dist.QuadPart = offset;
  // 0 counts from the start and 1 from the current position; every other value counts from the
  // end.
  const DWORD method = whence == 0 ? FILE_BEGIN : whence == 1 ? FILE_CURRENT : FILE_END;
  if (!SetFilePointerEx(h(handle_), dist, &at, method)) return {0, PathError("seek", name_, GetLastError())};
  return {at.QuadPart, {}};
}

core::Result<FileInfo> PlatformFile::Stat() {
  if (handle_ == kInvalid) return {{}, Closed("stat", name_)};
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h(handle_), &fi)) return {{}, PathError("stat", name_, GetLastError())};
  return {FromInformation(name_, fi), {}};
}

// Lists by the name the file was opened with, not through its handle. The search lives in dir_
// across calls, so a positive count continues where the last call stopped, and ErrEOF comes once
// no name is left.
core::Result<std::vector<std::string>> PlatformFile::Readdirnames(int count) {
  if (handle_ == kInvalid) return {{}, Closed("readdir", name_)};
  if (!dir_) {
    // The state moves into dir_ only after the search has started or turned out empty, so a failed
    // start leaves dir_ unset and the next call tries again.
    auto d = std::make_unique<DirState>();
    const std::u16string pattern = w32::Utf8ToUtf16(name_ + "\\*");
    d->find = FindFirstFileW(W(pattern), &d->data);
    if (d->find == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      // No match at all is taken as an empty directory, not as a failure.
      if (e != ERROR_FILE_NOT_FOUND) return {{}, PathError("readdir", name_, e)};
      d->done = true;
    } else {
      d->pending = true;
    }
    dir_.reset(d.release());
  }
  std::vector<std::string> names;
  while (!dir_->done && (count <= 0 || static_cast<int>(names.size()) < count)) {
    if (!dir_->pending) {
      if (!FindNextFileW(dir_->find, &dir_->data)) {
        const DWORD e = GetLastError();
        // Set for errors too: the names gathered so far are returned with the error, and later
        // calls do not use the search again.
        dir_->done = true;
        if (e != ERROR_NO_MORE_FILES) return {names, PathError("readdir", name_, e)};
        break;
      }
    }
    // Cleared before the test for the dot entries, so that skipping one makes the next turn fetch
    // a new entry instead of seeing the same one again.
    dir_->pending = false;
    const std::u16string entry(reinterpret_cast<const char16_t*>(dir_->data.cFileName));
    if (entry == u"." || entry == u"..") continue;
    names.push_back(w32::Utf16ToUtf8(entry.data(), entry.size()));
  }
  if (count > 0 && names.empty()) return {names, ErrEOF};
  return {names, {}};
}

core::Result<std::shared_ptr<PlatformFile>> OsOpenFile(const std::string& name, int flag, uint32_t perm) {
  flag |= kOCloexec;
  if (name.empty()) return {nullptr, PathError("open", name, ERROR_FILE_NOT_FOUND)};
  // CreateFileW stops at the first NUL, so a name such as "a", NUL, "b" would otherwise open the
  // file "a".
  if (name.find('\0') != std::string::npos) return {nullptr, PathError("open", name, ERROR_INVALID_NAME)};
  DWORD access = 0;
  // The low two bits hold one value, not separate flags, hence the switch. The value 3 matches no
  // case and adds no access.
  switch (flag & 3) {
    case kORdonly: access = GENERIC_READ; break;
    case kOWronly: access = GENERIC_WRITE; break;
    case kORdwr: access = GENERIC_READ | GENERIC_WRITE; break;
    default: break;
  }
  // Truncation needs write access; creating does not, so a read-only open with the create flag
  // (a lock file) also opens a file that exists with the read-only attribute.
  if ((flag & kOTrunc) != 0) access |= GENERIC_WRITE;
  if ((flag & kOAppend) != 0) {
    // With the general write right the file pointer decides where data lands; with the append
    // right alone, writes go to the end of the file.
    access &= ~DWORD{GENERIC_WRITE};
    access |= FILE_APPEND_DATA;
  }
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  SECURITY_ATTRIBUTES* sa = (flag & kOCloexec) == 0 ? &inherit : nullptr;
  DWORD disposition = OPEN_EXISTING;
  // The order of the tests matters: exclusive creation comes first, so adding the truncate flag to
  // it still fails on an existing file instead of emptying it.
  if ((flag & (kOCreate | kOExcl)) == (kOCreate | kOExcl)) {
    disposition = CREATE_NEW;
  } else if ((flag & (kOCreate | kOTrunc)) == (kOCreate | kOTrunc)) {
    disposition = CREATE_ALWAYS;
  } else if ((flag & kOCreate) != 0) {
    disposition = OPEN_ALWAYS;
  } else if ((flag & kOTrunc) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  // Backup semantics lets a directory be opened (for its listing); a link is opened as itself
  // when it must not be followed, and then refused.
  // Of the permission bits only the owner's write bit has a meaning here: a file created without
  // it gets the read-only attribute. A file that exists keeps its attributes, as elsewhere; since
  // CREATE_ALWAYS would give an existing file the new attributes, that case first truncates an
  // existing file and creates only a missing one.
  const bool readOnly = (flag & kOCreate) != 0 && (perm & 0200) == 0;
  DWORD attrs = FILE_FLAG_BACKUP_SEMANTICS;
  if ((flag & kONoFollow) != 0) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  const std::u16string wide = w32::Utf8ToUtf16(name);
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (readOnly && disposition == CREATE_ALWAYS) {
    handle = CreateFileW(W(wide), access, share, sa, TRUNCATE_EXISTING, attrs | FILE_ATTRIBUTE_NORMAL, nullptr);
    // CREATE_NEW rather than CREATE_ALWAYS: if someone else creates the file between the two
    // calls, the open fails and that file keeps its content and attributes.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) disposition = CREATE_NEW;
    else if (handle == INVALID_HANDLE_VALUE) return {nullptr, PathError("open", name, GetLastError())};
  }
  if (handle == INVALID_HANDLE_VALUE) {
    attrs |= readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    handle = CreateFileW(W(wide), access, share, sa, disposition, attrs, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return {nullptr, PathError("open", name, GetLastError())};
  // From here the object owns the handle, so returning early no longer needs a CloseHandle.
  auto f = std::make_shared<PlatformFile>(reinterpret_cast<PlatformFile::Handle>(handle), name);
  if ((flag & kONoFollow) != 0) {
    BY_HANDLE_FILE_INFORMATION fi;
    if (GetFileInformationByHandle(handle, &fi) && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      f->Close();
      return {nullptr, Refused(PathError("open", name, ERROR_CANT_ACCESS_FILE))};
    }
  }
  return {f, {}};
}

core::Result<FileInfo> StatName(const std::string& name) {
  const std::u16string wide = w32::Utf8ToUtf16(name);
  // An access of 0 asks for metadata only, so the file need not be readable by the caller. Backup
  // semantics is needed for directories, and without the reparse-point flag a link is followed to
  // its target.
  HANDLE handle = CreateFileW(W(wide), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {{}, PathError("stat", name, GetLastError())};
  BY_HANDLE_FILE_INFORMATION fi;
  const bool ok = GetFileInformationByHandle(handle, &fi) != 0;
  // Taken before CloseHandle, which may change the last error.
  const DWORD e = GetLastError();
  CloseHandle(handle);
  if (!ok) return {{}, PathError("stat", name, e)};
  return {FromInformation(name, fi), {}};
}

// Clears the inherit flag on the existing handle, so child processes created later do not receive
// it.
core::Error CloseOnExec(PlatformFile& f) {
  if (!SetHandleInformation(h(f.handle()), HANDLE_FLAG_INHERIT, 0)) {
    return PathError("SetHandleInformation", f.Name(), GetLastError());
  }
  return {};
}

}  // namespace ks::provider::file
