// The platform file on Linux: a descriptor, opened close-on-exec.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "provider/file/path_error.h"
#include "provider/file/platform_file.h"

namespace ks::provider::file {

// OsOpenFile hands its flag argument to open() untranslated, which is right only while these
// constants have the system's values; a mismatch stops the build.
static_assert(kOCreate == O_CREAT && kOExcl == O_EXCL && kOTrunc == O_TRUNC && kOAppend == O_APPEND &&
              kONoFollow == O_NOFOLLOW && kONonblock == O_NONBLOCK && kOCloexec == O_CLOEXEC && kOWronly == O_WRONLY && kORdwr == O_RDWR);

namespace {

int fd(PlatformFile::Handle h) { return static_cast<int>(h); }

// Shared by Stat and StatName, so both describe a file the same way. The name is cut after the
// last slash: "/tmp/a" gives "a", and a name without a slash is kept whole.
FileInfo FromStat(const std::string& name, const struct stat& st) {
  FileInfo info;
  const size_t slash = name.find_last_of('/');
  info.name = slash == std::string::npos ? name : name.substr(slash + 1);
  info.size = st.st_size;
  // Only the nine permission bits carry over as they are; the file type and the setuid, setgid and
  // sticky bits are translated into the kMode constants below.
  info.mode = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: info.mode |= kModeDir; break;
    case S_IFLNK: info.mode |= kModeSymlink; break;
    case S_IFIFO: info.mode |= kModeNamedPipe; break;
    case S_IFSOCK: info.mode |= kModeSocket; break;
    case S_IFBLK: info.mode |= kModeDevice; break;
    case S_IFCHR: info.mode |= kModeDevice | kModeCharDevice; break;
    default: break;
  }
  if ((st.st_mode & S_ISUID) != 0) info.mode |= kModeSetuid;
  if ((st.st_mode & S_ISGID) != 0) info.mode |= kModeSetgid;
  if ((st.st_mode & S_ISVTX) != 0) info.mode |= kModeSticky;
  // The seconds are widened to 64 bits before the multiplication, since a 32-bit product would
  // overflow after two seconds. 5 s and 7 ns give 5000000007.
  info.modTime = core::FromUnixNano(int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
  info.changeTime = core::FromUnixNano(int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
  info.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  info.links = static_cast<uint64_t>(st.st_nlink);
  return info;
}

}  // namespace

struct PlatformFile::DirState {
  DIR* dir = nullptr;
  // closedir also closes the descriptor given to fdopendir, so the duplicate made in Readdirnames
  // needs no close of its own.
  ~DirState() {
    if (dir != nullptr) closedir(dir);
  }
};

void PlatformFile::DirDeleter::operator()(DirState* d) const { delete d; }

// An error from close is lost here; a caller that wants to know it calls Close first, which leaves
// kInvalid behind so that the descriptor is not closed twice.
PlatformFile::~PlatformFile() {
  dir_.reset();
  if (handle_ != kInvalid) close(fd(handle_));
}

core::Error PlatformFile::Close() {
  if (handle_ == kInvalid) return core::Error::New("close " + name_ + ": file already closed");
  dir_.reset();
  const int rc = close(fd(handle_));
  handle_ = kInvalid;
  // The descriptor is released even when close reports an error; it is never retried.
  if (rc != 0 && errno != EINTR) return PathError("close", name_, errno);
  return {};
}

// Makes one successful read at most, so fewer than n bytes is a normal result. Zero bytes means
// the end of the file only when some were asked for; with n == 0 it is a plain success.
core::Result<size_t> PlatformFile::Read(void* buf, size_t n) {
  if (handle_ == kInvalid) return {0, core::Error::New("read " + name_ + ": file already closed")};
  for (;;) {
    const ssize_t got = read(fd(handle_), buf, n);
    if (got > 0) return {static_cast<size_t>(got), {}};
    if (got == 0) return {0, n == 0 ? core::Error() : ErrEOF};
    if (errno != EINTR) return {0, PathError("read", name_, errno)};
  }
}

// Repeats until all n bytes are taken, since write may accept only a part: if 4 of 10 go first,
// the next call sends 6 from offset 4. On an error the count already written is returned with it.
core::Result<size_t> PlatformFile::Write(const void* buf, size_t n) {
  if (handle_ == kInvalid) return {0, core::Error::New("write " + name_ + ": file already closed")};
  size_t done = 0;
  while (done < n) {
    const ssize_t put = write(fd(handle_), static_cast<const char*>(buf) + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return {done, PathError("write", name_, errno)};
    }
    done += static_cast<size_t>(put);
  }
  return {done, {}};
}

core::Error PlatformFile::Sync() {
  if (handle_ == kInvalid) return core::Error::New("sync " + name_ + ": file already closed");
  while (fsync(fd(handle_)) != 0) {
    if (errno != EINTR) return PathError("sync", name_, errno);
  }
  return {};
}

core::Result<int64_t> PlatformFile::Seek(int64_t offset, int whence) {
  if (handle_ == kInvalid) return {0, core::Error::New("seek " + name_ + ": file already closed")};
  const off_t at = lseek(fd(handle_), offset, whence);
  if (at < 0) return {0, PathError("seek", name_, errno)};
  return {at, {}};
}

core::Result<FileInfo> PlatformFile::Stat() {
  if (handle_ == kInvalid) return {{}, core::Error::New("stat " + name_ + ": file already closed")};
  struct stat st;
  if (fstat(fd(handle_), &st) != 0) return {{}, PathError("stat", name_, errno)};
  return {FromStat(name_, st), {}};
}

// The position is kept in dir_ between calls. A count of zero or less returns all the remaining
// names, a positive one at most that many: a directory of three entries read with count 2 gives
// two names, then one, then ErrEOF.
core::Result<std::vector<std::string>> PlatformFile::Readdirnames(int count) {
  if (handle_ == kInvalid) return {{}, core::Error::New("readdirent " + name_ + ": file already closed")};
  if (!dir_) {
    // The listing reads through a descriptor of its own, so that closing it leaves ours alone.
    const int dup = fcntl(fd(handle_), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return {{}, PathError("readdirent", name_, errno)};
    DIR* d = fdopendir(dup);
    if (d == nullptr) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      close(dup);
      return {{}, PathError("readdirent", name_, e)};
    }
    // A duplicated descriptor shares its file offset with the original, so without this the
    // listing would start wherever that offset stands.
    rewinddir(d);
    dir_.reset(new DirState);
    dir_->dir = d;
  }
  std::vector<std::string> names;
  while (count <= 0 || static_cast<int>(names.size()) < count) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // only a zero set beforehand tells the two apart.
    errno = 0;
    const dirent* e = readdir(dir_->dir);
    if (e == nullptr) {
      if (errno != 0) return {names, PathError("readdirent", name_, errno)};
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  if (count > 0 && names.empty()) return {names, ErrEOF};
  return {names, {}};
}

core::Result<std::shared_ptr<PlatformFile>> OsOpenFile(const std::string& name, int flag, uint32_t perm) {
  if (name.empty()) return {nullptr, PathError("open", name, ENOENT)};
  for (;;) {
    const int f = open(name.c_str(), flag | O_CLOEXEC, static_cast<mode_t>(perm));
    if (f >= 0) return {std::make_shared<PlatformFile>(static_cast<PlatformFile::Handle>(f), name), {}};
    if (errno != EINTR) return {nullptr, OpenError(name, flag, errno)};
  }
}

// stat follows symbolic links, so the result describes the target, while its name is still taken
// from the path given.
core::Result<FileInfo> StatName(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return {{}, PathError("stat", name, errno)};
  return {FromStat(name, st), {}};
}

// The flag belongs to the descriptor and not to the open file behind it, so duplicates of the
// descriptor keep their own setting.
core::Error CloseOnExec(PlatformFile& f) {
  if (fcntl(fd(f.handle()), F_SETFD, FD_CLOEXEC) != 0) return PathError("fcntl", f.Name(), errno);
  return {};
}

}  // namespace ks::provider::file
