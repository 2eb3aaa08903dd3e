// The file provider: the program's one way of opening files that it keeps open (lock files, the
// pid file, files handed to child processes, downloads, files read for checksums), the open file
// with whole-file locking, and the replaceable file operations.
//
// Every open is bracketed by the fork lock and its handle is never inherited by a child process.
// Where the program creates the directory of a file (lock, pid, log and download directories),
// the directory is made by and for the running user and refused, with every directory above it,
// when someone else could plant or swap files in it; the file is then opened in the directory
// that was judged (see OpenFile and fsops.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/hook.h"
#include "provider/file/platform_file.h"

namespace ks::provider::file {

// "only regular files supported" and "file changed", compared by identity.
extern const core::Error ErrNotRegular;
extern const core::Error ErrFileChanged;

// The change callback of Lock: called on the watcher's thread while Lock waits.
using ChangeCallback = std::function<core::Error()>;

// An open file with whole-file locking.
class File {
 public:
  virtual ~File() = default;
  // Closes the file; a lock held through this open ends with it.
  virtual core::Error Close() = 0;
  // Waits for the exclusive whole-file lock. With a callback the file must be a regular one
  // (ErrNotRegular otherwise, nothing locked), and a watcher checks every interval milliseconds
  // (1000 for 0) whether the name still designates the open file; when it does not, the callback
  // is called: no error from it records the change and ends the watching, an error records it and
  // the watching goes on. The result is the lock call's error when locking failed, else
  // ErrFileChanged when a change was recorded (the lock is held then: close the file), else none.
  virtual core::Error Lock(ChangeCallback changed, uint64_t intervalMs) = 0;
  virtual const std::string& Name() const = 0;
  virtual PlatformFile& OsFile() = 0;
  virtual core::Result<size_t> Read(void* buf, size_t n) = 0;
  virtual core::Result<std::vector<std::string>> Readdirnames(int count) = 0;
  virtual core::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual core::Result<FileInfo> Stat() = 0;
  // Fails at once with "Cannot lock file" when another open holds the lock.
  virtual core::Error TryLock() = 0;
  virtual core::Error Unlock() = 0;
  virtual core::Result<size_t> Write(const void* buf, size_t n) = 0;
};

// The one implementation: the platform file's own operations, and the locks.
class osFile final : public File {
 public:
  explicit osFile(std::shared_ptr<PlatformFile> f) : f_(std::move(f)) {}
  core::Error Close() override { return f_->Close(); }
  core::Error Lock(ChangeCallback changed, uint64_t intervalMs) override;
  const std::string& Name() const override { return f_->Name(); }
  PlatformFile& OsFile() override { return *f_; }
  core::Result<size_t> Read(void* buf, size_t n) override { return f_->Read(buf, n); }
  core::Result<std::vector<std::string>> Readdirnames(int count) override { return f_->Readdirnames(count); }
  core::Result<int64_t> Seek(int64_t offset, int whence) override { return f_->Seek(offset, whence); }
  core::Result<FileInfo> Stat() override { return f_->Stat(); }
  core::Error TryLock() override;
  core::Error Unlock() override;
  core::Result<size_t> Write(const void* buf, size_t n) override { return f_->Write(buf, n); }
  core::Result<size_t> Write(std::string_view s) { return f_->Write(s); }
  const std::shared_ptr<PlatformFile>& platform() const { return f_; }

 private:
  std::shared_ptr<PlatformFile> f_;
};

// openFile(name, flag, perm, dirPerm): flag is kO* values, perm the mode of a created file,
// dirPerm the mode of missing parent directories (0: none are made).
//
// Without kOCreate or with dirPerm 0: one open; its failure is "error opening %s: %s". Otherwise
// the parent directory is made first when missing (group and others never get write access),
// then it and every directory above it must be private as OpenPrivateDir judges ("unable to
// create directory: %s" for either failure), then the file is opened in that very directory
// ("error creating %s: %s"). Lock, pid, log and temporary files pass kONoFollow.
extern core::Hook<core::Result<std::shared_ptr<osFile>>(const std::string&, int, uint32_t, uint32_t)> OpenFile;
// Wraps an already open platform file; nothing is marked or locked.
extern core::Hook<std::shared_ptr<File>(std::shared_ptr<PlatformFile>)> NewFile;
// Removes a file or an empty directory.
extern core::Hook<core::Error(const std::string&)> RemoveFile;
// Renames; an existing target is replaced.
extern core::Hook<core::Error(const std::string&, const std::string&)> RenameFile;

// The name in dir: dir, this platform's separator ("\" on Windows, the only one a name under a
// "\\?\" prefix knows; "/" elsewhere) and name. No separator is added after one that dir ends
// with, nor on Windows after a drive alone ("C:"); an empty dir gives name. Every name the
// program makes in a directory is joined by it.
std::string JoinPath(const std::string& dir, const std::string& name);

// A file or directory opened read-only, nothing created.
core::Result<std::shared_ptr<File>> Open(const std::string& name);

// A lock file: created when missing (0400, missing directories 0755), never truncated, symbolic
// links refused. Only opens; locking is TryLock or Lock.
core::Result<std::shared_ptr<File>> OpenLockfile(const std::string& name);

// A new file in dir (made 0755 when missing, and checked as OpenFile checks a directory: "unable
// to create dir: %s"; the file is made in the directory that was checked) named pattern and nine random decimal digits, created exclusively, read and
// write, mode 0600. After kTempAttempts names that already exist it gives up with "unable to
// create temp file: %s", as for any other failure.
core::Result<std::shared_ptr<File>> temp(const std::string& dir, const std::string& pattern);
inline constexpr int kTempAttempts = 10000;

// Makes dir and the missing directories above it with mode 0700, and judges the whole way to it
// as OpenPrivateDir does (the error is that judgement's or the platform's text).
core::Error MakePrivateDir(const std::string& dir);
// The same without making anything.
core::Error CheckPrivateDir(const std::string& dir);

// Opens a file that the program runs, installs, installs from or sends (an installed executable,
// a cached release, an agent's log file), read-only: its directory must be private (as
// CheckPrivateDir judges it), the name must not be a symbolic link, and the file must be a regular
// one owned by the superuser or the running user and writable by no one else; otherwise the error
// says which rule it broke (of the file's own rules, the refusal Is(ErrRefusedFile)). A missing
// file's error wraps ErrNotExist.
core::Result<std::shared_ptr<File>> OpenOwned(const std::string& name);
// OpenOwned for a file whose contents decide what the program does (a configuration file): on
// Windows the file's own owner and access list are judged too, as those of a private directory
// are, so that a file another account may change is refused there as well.
core::Result<std::shared_ptr<File>> OpenTrusted(const std::string& name);

// Puts the file at from (a backup) in place of to, both in one private directory. from must be a
// regular file of the program's own as OpenOwned judges it (never a symbolic link or, on Windows,
// a reparse point) with no other name (a hard link, which would share every change of its mode):
// otherwise "refusing <from>: <the rule it broke>", which Is(ErrRefusedFile), and nothing changes.
// Its mode is set to mode on that very file, and it is renamed over to. Every other failure (a
// missing from, whose error wraps ErrNotExist; an open, a status or the mode change that failed;
// the rename's) is the system's error, not a refusal: the step could not be done now.
core::Error RestoreFile(const std::string& from, const std::string& to, FileMode mode);

// Moves the installed file at from aside to the backup name to (both in one private directory),
// with mode set on the very file: from must be a regular file of the program's own as OpenOwned
// judges it (otherwise "refusing <from>: ...", which Is(ErrRefusedFile), and nothing changes; a
// missing from's error wraps ErrNotExist). A file with one name is renamed to to, and its mode set
// after (a mode that cannot be set leaves it the installed one). A file with more names (hard
// links) is copied to to instead, from the open file (as InstallFile copies, with mode), and stays
// as it is at from: the other names keep its mode and bytes, and an install replaces the name
// alone. The value says whether the backup is such a copy.
core::Result<bool> BackUpFile(const std::string& from, const std::string& to, FileMode mode);

// Sets the permission bits of the open file itself, never through a name (Windows: the read-only
// attribute).
core::Error ChmodOpen(File& f, FileMode mode);

// --- file operations ----------------------------------------------------------------------------

// Copies source onto target. The source must be a regular file ("unable to copy non-regular file
// (%s)", opened without blocking on a pipe or device). The bytes go to a new file beside the
// target, which is renamed over it once complete: a failed copy leaves the target as it was.
// The target gets the source's permission bits.
extern core::Hook<core::Error(const std::string&, const std::string&)> CopyFile;
// Renames; across devices copies through CopyFile and then removes the source (that removal's
// failure is ignored). Other rename failures come back unchanged.
extern core::Hook<core::Error(const std::string&, const std::string&)> MoveFile;
// Feeds every byte of the file into the hasher (not reset first) and returns its digest.
extern core::Hook<core::Result<std::vector<uint8_t>>(const std::string&, core::Hasher&)> SumFile;
// The same for an open file, from its current position to its end.
core::Result<std::vector<uint8_t>> SumOpen(File& f, core::Hasher& hasher);
// The same for a file the program may run or install from, opened as OpenOwned opens it; with
// opened given, the open file that was hashed is handed out there (the caller closes it).
extern core::Hook<core::Result<std::vector<uint8_t>>(const std::string&, core::Hasher&, std::shared_ptr<File>* opened)>
    SumOwnedFile;
// Installs the bytes of an open file (from its start) as target: they go to a new file beside
// target, made exclusively and never through a link, with mode, in target's directory, which
// must be private (as OpenPrivateDir judges it), and the new file is renamed over target within
// that directory once complete. A failed install leaves target as it was. Installing from the
// very file that was verified leaves no moment at which another file could take its place. The
// new file's bytes are synced before the rename.
extern core::Hook<core::Error(File& source, const std::string& target, FileMode mode)> InstallFile;

// Writes data as target so that a loss of power leaves either the old target or the whole new
// one: the bytes go to a new file beside target (made exclusively, never through a link, with
// mode, in target's directory, which must be private as OpenPrivateDir judges it), are synced,
// and the file is renamed over target durably (platform::RenameDurably). A failed write leaves
// target as it was.
core::Error WriteFileDurably(const std::string& target, std::string_view data, FileMode mode);

// A writer of downloaded bytes (a hasher, typically); may be absent.
using ByteSink = std::function<void(const void* data, size_t n)>;

// What a download yields: the file open and positioned after its last byte, and the byte count.
struct Downloaded {
  std::shared_ptr<File> file;
  int64_t bytes = 0;
};

// One HTTP response as the download reads it: the status and a reader of the body ({0, ErrEOF}
// at its end). Dropping the response closes the body.
struct HttpResponse {
  int status = 0;
  int64_t contentLength = -1;  // the stated length of the body as it is read, -1 when none
  int64_t statedLength = -1;   // the stated length of the body as it is sent (compressed), -1 when none
  std::function<core::Result<size_t>(void* buf, size_t n)> body;
};
// Sends a GET of the URI with an overall time-out (connection, redirects and body).
using HttpGet = std::function<core::Result<std::shared_ptr<HttpResponse>>(const std::string& uri, core::Duration)>;

// The overall time-out of one download.
inline constexpr core::Duration kDownloadTimeout = std::chrono::seconds(600);

// The most a download may bring.
inline constexpr int64_t kMaxDownloadBytes = int64_t{1} << 30;
// What the error of a body beyond its limit Is().
extern const core::Error ErrDownloadTooLarge;
// What the read error of a body Is() whose bytes cannot be what was sent (a compressed body that
// does not inflate, or whose stated end comes before the end of its compressed stream), as the
// HttpGet reports it.
extern const core::Error ErrCorruptDownload;
// What the error of a body that came but could not be written to its file (no space left on the
// device) Is(); its text is the write's.
extern const core::Error ErrDownloadNotWritten;

// download(uri, dir, pattern, sink) through get: a temporary file from temp(dir, pattern), a GET
// with kDownloadTimeout, status 200 required ("got status %d for uri %s"), the body copied into
// the file and, byte for byte before that, into the sink. The body may hold at most its stated
// length, or limit when none is stated or the stated one is larger; a longer body (at once, before
// anything is written, one stated longer as read or as sent) fails with "download body exceeds the
// limit of %s" (the limit as "1 GiB" or "%d bytes"), so that a broken or hostile server cannot
// fill the disk. A write to the file that fails is ErrDownloadNotWritten. On any failure the
// temporary file is closed and removed. The DownloadFile hook, which sends through the
// process-wide transport, is in the part over the HTTP transport (provider/download).
core::Result<Downloaded> download(const std::string& uri, const std::string& dir, const std::string& pattern,
                                  const ByteSink& sink, const HttpGet& get, int64_t limit = kMaxDownloadBytes);

// The size of the pieces copies, checksums and downloads move.
inline constexpr size_t kCopyBuffer = 32 * 1024;

}  // namespace ks::provider::file
