// The platform's open file: a handle with the name it was opened with, its read, write, seek,
// status and directory-listing operations, and OsOpenFile, the open that every file of the file
// provider goes through (read, write and delete sharing on Windows; never inherited by a child).
//
// Errors carry the platform's text in the form "<op> <name>: <reason>"; those for a missing name,
// an existing name and a rename across devices wrap ErrNotExist, ErrExist and ErrCrossDevice, so
// callers tell them apart with Is().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace ks::provider::file {

// Open flags. The values are the same on every platform (they are Linux's own).
inline constexpr int kORdonly = 0;
inline constexpr int kOWronly = 1;
inline constexpr int kORdwr = 2;
inline constexpr int kOCreate = 0x40;
inline constexpr int kOExcl = 0x80;
inline constexpr int kOTrunc = 0x200;
inline constexpr int kOAppend = 0x400;
// A name that is a symbolic link is refused instead of followed (lock, pid and temporary files,
// which live in directories other users may share); the refusal Is(ErrRefusedFile). Windows: the
// link is opened and refused.
inline constexpr int kONoFollow = 0x20000;
// Opening a named pipe or device does not wait for its other end (Linux only).
inline constexpr int kONonblock = 0x800;
inline constexpr int kOCloexec = 0x80000;

// File mode: the nine permission bits, the special bits and the type bits, as the program's
// text forms show them.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeAppend = 1u << 30;
inline constexpr FileMode kModeExclusive = 1u << 29;
inline constexpr FileMode kModeTemporary = 1u << 28;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeSetuid = 1u << 23;
inline constexpr FileMode kModeSetgid = 1u << 22;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeSticky = 1u << 20;
inline constexpr FileMode kModeIrregular = 1u << 19;
// The bits that make a file other than a regular one.
inline constexpr FileMode kModeType =
    kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket | kModeDevice | kModeCharDevice | kModeIrregular;
inline constexpr FileMode kModePerm = 0777;

// The symbolic form: one letter per set bit of the twelve high bits ("dalTLDpSugct?"), "-" when
// none is set, then nine letters of r, w, x or - (drwxr-xr-x, -rw-------).
std::string ModeString(FileMode m);

// Which file a handle or a name designates: two equal identities are the same file.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  std::string name;  // the last element of the name
  int64_t size = 0;
  FileMode mode = 0;
  core::Time modTime{};
  // When the file's data or attributes last changed (Linux: the status-change time, which no
  // caller can set; Windows: the last-write time again).
  core::Time changeTime{};
  FileIdentity id;
  // The names the file has (hard links): more than one, and a change of its mode or bytes shows
  // under each of them, wherever they lie.
  uint64_t links = 0;
  bool IsRegular() const { return (mode & kModeType) == 0; }
};

// The end of the data (Read) or of a directory listing (Readdirnames with a count).
extern const core::Error ErrEOF;
// Sentinels wrapped by the platform's errors (see the head of this file).
extern const core::Error ErrNotExist;
extern const core::Error ErrExist;
extern const core::Error ErrCrossDevice;
// The system lacked a resource for the call (open files, memory): it may well work later.
extern const core::Error ErrNoResources;
// What the error of a file judged not to be the program's own Is(): a link at a name opened with
// kONoFollow, and the judgements of the file provider (another user's file, one that others may
// write to, ...). A failure to look (an open or a status that failed) is no judgement.
extern const core::Error ErrRefusedFile;
// A judgement's error as a refusal: the same text, and Is(ErrRefusedFile).
core::Error Refused(const core::Error& judged);

class PlatformFile {
 public:
  // A descriptor on Linux, a HANDLE on Windows; kInvalid when closed.
  using Handle = uintptr_t;
  static constexpr Handle kInvalid = ~Handle{0};

  PlatformFile(Handle h, std::string name) : handle_(h), name_(std::move(name)) {}
  ~PlatformFile();
  PlatformFile(const PlatformFile&) = delete;
  PlatformFile& operator=(const PlatformFile&) = delete;

  Handle handle() const { return handle_; }
  const std::string& Name() const { return name_; }

  // Closes the handle; a second close fails ("close NAME: file already closed").
  core::Error Close();
  // Up to n bytes; {0, ErrEOF} at the end of the data.
  core::Result<size_t> Read(void* buf, size_t n);
  // All n bytes, or the count written with the error.
  core::Result<size_t> Write(const void* buf, size_t n);
  core::Result<size_t> Write(std::string_view s) { return Write(s.data(), s.size()); }
  // whence: 0 start, 1 current, 2 end.
  core::Result<int64_t> Seek(int64_t offset, int whence);
  // Waits until what was written through the handle is on the storage device (Linux: fsync;
  // Windows: FlushFileBuffers, which needs a handle opened for writing).
  core::Error Sync();
  // The information of the open file (by its handle).
  core::Result<FileInfo> Stat();
  // The next entries' names ("." and ".." left out). count > 0: at most count names, {[], ErrEOF}
  // when none is left; count <= 0: all the remaining names, no error at the end.
  core::Result<std::vector<std::string>> Readdirnames(int count);

 private:
  struct DirState;
  struct DirDeleter {
    void operator()(DirState* d) const;
  };
  Handle handle_;
  std::string name_;
  std::unique_ptr<DirState, DirDeleter> dir_;
};

// Opens name with flag (kO* values; kOCloexec is always added) and perm (the mode of a created
// file on Linux; on Windows, where the sharing is read, write and delete, a created file without
// the owner's write bit 0200 gets the read-only attribute). An empty name fails as a missing file.
core::Result<std::shared_ptr<PlatformFile>> OsOpenFile(const std::string& name, int flag, uint32_t perm);

// The information of the file that name designates now (symbolic links followed).
core::Result<FileInfo> StatName(const std::string& name);

// Clears the handle's inheritance by child processes (close-on-exec).
core::Error CloseOnExec(PlatformFile& f);

}  // namespace ks::provider::file
