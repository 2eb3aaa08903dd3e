// Operations on names on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "core/fmt.h"
#include "core/strings.h"
#include "provider/file/fsops.h"
#include "provider/file/path_error.h"

namespace ks::provider::file::platform {

namespace {

// Opens, judges and changes names relative to directory descriptors, so that a check and the work
// after it concern the same directory. OpenPrivateDir walks from "/" one element at a time,
// judging each directory it opens before stepping into it, and yields the last one as a
// PlatformFile. OpenAt, RenameAt, RenameDurably and RemoveAt take that open directory and use only
// the last element of the names given, so the caller must pass names that lie in it. ChmodOpen and
// the file judgements work on an open file's descriptor, while Remove and Rename take plain names
// and check nothing.
int fd(const PlatformFile& f) { return static_cast<int>(f.handle()); }

// A descriptor closed with its owner.
struct Fd {
  int v = -1;
  Fd() = default;
  explicit Fd(int f) : v(f) {}
  Fd(const Fd&) = delete;
  // Closes the descriptor held so far before taking the other's, which is how each step of the
  // walk lets go of the directory above.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (v >= 0) close(v);
      v = o.v;
      o.v = -1;
    }
    return *this;
  }
  ~Fd() {
    if (v >= 0) close(v);
  }
  // Gives the descriptor up without closing it; the caller must close it from then on.
  int release() {
    const int r = v;
    v = -1;
    return r;
  }
};

// The superuser is accepted because it can change everything anyway; the running user is the
// effective one.
bool OwnerTrusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

core::Error JudgeOwner(const std::string& what, const std::string& name, const struct stat& st) {
  if (OwnerTrusted(st.st_uid)) return {};
  return core::Errorf("%s %s is owned by uid %d, not by uid %d", what, name, st.st_uid, geteuid());
}

// A directory on the way; ancestor: another one lies below it on the way.
core::Error JudgeDir(const std::string& name, const struct stat& st, bool ancestor) {
  if (core::Error err = JudgeOwner("directory", name, st)) return err;
  // Mode 0755 passes here. A root-owned 1777 directory goes on to the sticky rule, which lets it
  // pass as an ancestor but not as the directory asked for.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  // What the program made in a sticky directory can be replaced by no one but its owner.
  if (ancestor && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return {};
  return core::Errorf("directory %s is writable by group or others (mode %04o)", name, st.st_mode & 07777);
}

std::string JoinName(const std::string& dir, const std::string& elem) {
  return dir == "/" ? "/" + elem : dir + "/" + elem;
}

// Gives "/a" for "/a/b", and "/" for both "/a" and "/", as ".." at the root stays there.
std::string ParentName(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The elements of a name, "." and empty ones left out, in front of rest.
void PushElements(const std::string& name, std::deque<std::string>& rest) {
  std::vector<std::string> parts = core::Split(name, "/");
  // Pushed to the front in reverse, so the order is kept: "a/./b" in front of c gives a, b, c. A
  // ".." stays, since it can only be resolved once the elements before it, which may be links, are
  // walked.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!it->empty() && *it != ".") rest.push_front(*it);
  }
}

// The last element without trailing slashes: "/a/b/" gives "b". "/" and an empty name give an
// empty string, which OpenAt refuses.
std::string Base(const std::string& name) {
  size_t end = name.size();
  while (end > 1 && name[end - 1] == '/') --end;
  const size_t slash = name.find_last_of('/', end - 1);
  return slash == std::string::npos ? name.substr(0, end) : name.substr(slash + 1, end - slash - 1);
}

constexpr int kMaxLinks = 40;

}  // namespace

core::Result<std::shared_ptr<PlatformFile>> OpenPrivateDir(const std::string& dir, uint32_t perm) {
  std::string path = dir.empty() ? "." : dir;
  // Made absolute so that the directories above the working directory are judged too.
  if (path[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return {nullptr, PathError("getwd", path, errno)};
    path = std::string(cwd) + "/" + path;
    free(cwd);
  }
  std::deque<std::string> rest;
  PushElements(path, rest);
  const int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd cur(open("/", dirFlags));
  if (cur.v < 0) return {nullptr, PathError("open", "/", errno)};
  std::string at = "/";
  struct stat st;
  if (fstat(cur.v, &st) != 0) return {nullptr, PathError("stat", at, errno)};
  if (core::Error err = JudgeDir(at, st, !rest.empty())) return {nullptr, err};
  int links = 0;
  while (!rest.empty()) {
    const std::string elem = rest.front();
    rest.pop_front();
    const std::string next = elem == ".." ? ParentName(at) : JoinName(at, elem);
    Fd d(openat(cur.v, elem.c_str(), dirFlags));
    // A missing ".." is never made. The mask turns a perm of 0777 into 0755, and EEXIST is
    // accepted because whatever appeared meanwhile is opened and judged like any other directory.
    if (d.v < 0 && errno == ENOENT && perm != 0 && elem != "..") {
      if (mkdirat(cur.v, elem.c_str(), static_cast<mode_t>(perm & ~uint32_t{022})) != 0 && errno != EEXIST) {
        return {nullptr, PathError("mkdir", next, errno)};
      }
      d = Fd(openat(cur.v, elem.c_str(), dirFlags));
    }
    if (d.v < 0) {
      // Saved before fstatat can overwrite it. A link opened with these flags may fail with either
      // ELOOP or ENOTDIR, and ENOTDIR also comes from a plain file, so the link is confirmed by
      // its type.
      const int e = errno;
      struct stat lst;
      if ((e == ELOOP || e == ENOTDIR) && fstatat(cur.v, elem.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(lst.st_mode)) {
        // The link lies in a directory judged above, so it cannot change; its target is walked.
        if (core::Error err = JudgeOwner("symbolic link", next, lst)) return {nullptr, err};
        // Counted over the whole walk, so links that lead to each other end with ELOOP at the
        // 41st.
        if (++links > kMaxLinks) return {nullptr, PathError("open", dir, ELOOP)};
        // One byte more than the stated length: a 10-byte target gets 11 bytes, and a result that
        // fills all 11 may be cut short and is refused. A stated size of 0 gets 257 bytes.
        std::string target(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : 256) + 1, '\0');
        const ssize_t n = readlinkat(cur.v, elem.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return {nullptr, PathError("readlink", next, n < 0 ? errno : ENAMETOOLONG)};
        target.resize(static_cast<size_t>(n));
        PushElements(target, rest);
        // An absolute target restarts at the root. A relative one goes on from cur, the directory
        // that holds the link.
        if (!target.empty() && target[0] == '/') {
          cur = Fd(open("/", dirFlags));
          if (cur.v < 0) return {nullptr, PathError("open", "/", errno)};
          at = "/";
        }
        continue;
      }
      return {nullptr, PathError("open", next, e)};
    }
    if (fstat(d.v, &st) != 0) return {nullptr, PathError("stat", next, errno)};
    // elem is already taken off rest, so in "/var/lib/x" var and lib are judged as ancestors and x
    // by the stricter rule.
    if (core::Error err = JudgeDir(next, st, !rest.empty())) return {nullptr, err};
    cur = std::move(d);
    at = next;
  }
  // The handle carries dir as the caller wrote it, not the resolved name in at.
  return {std::make_shared<PlatformFile>(static_cast<PlatformFile::Handle>(cur.release()), dir), {}};
}

core::Error CheckPrivateDir(const std::string& dir) {
  auto [d, err] = OpenPrivateDir(dir, 0);
  if (err) return err;
  return d->Close();
}

core::Result<std::shared_ptr<PlatformFile>> OpenAt(PlatformFile& dir, const std::string& name, int flag, uint32_t perm) {
  const std::string base = Base(name);
  // These would designate the directory itself, its parent or nothing, not an entry in it.
  if (base.empty() || base == "." || base == "..") return {nullptr, PathError("open", name, EINVAL)};
  for (;;) {
    const int f = openat(fd(dir), base.c_str(), flag | O_CLOEXEC, static_cast<mode_t>(perm));
    if (f >= 0) return {std::make_shared<PlatformFile>(static_cast<PlatformFile::Handle>(f), name), {}};
    if (errno != EINTR) return {nullptr, OpenError(name, flag, errno)};
  }
}

core::Error RenameAt(PlatformFile& dir, const std::string& from, const std::string& to) {
  if (renameat(fd(dir), Base(from).c_str(), fd(dir), Base(to).c_str()) == 0) return {};
  return LinkError("rename", from, to, errno);
}

core::Error RenameDurably(PlatformFile& dir, const std::string& from, const std::string& to) {
  // The sync comes after the rename so that it covers the new entry. An error from the sync
  // therefore leaves the rename done.
  if (core::Error err = RenameAt(dir, from, to)) return err;
  return dir.Sync();
}

core::Error RemoveAt(PlatformFile& dir, const std::string& name) {
  // Without AT_REMOVEDIR a directory is not removed.
  if (unlinkat(fd(dir), Base(name).c_str(), 0) == 0) return {};
  return PathError("remove", name, errno);
}

core::Error ChmodOpen(PlatformFile& f, FileMode mode) {
  // The mask drops the set-user-ID, set-group-ID and sticky bits.
  if (fchmod(fd(f), static_cast<mode_t>(mode & 0777)) == 0) return {};
  return PathError("chmod", f.Name(), errno);
}

core::Error JudgeOwnFile(PlatformFile& f) {
  struct stat st;
  if (fstat(fd(f), &st) != 0) return PathError("stat", f.Name(), errno);
  if (!S_ISREG(st.st_mode)) {
    // Read again only for the mode that ModeString prints; if that fails, the refusal stands with
    // mode 0.
    auto [info, err] = f.Stat();
    return Refused(core::Errorf("%s is not a regular file (%s)", f.Name(), ModeString(err ? 0 : info.mode)));
  }
  if (core::Error err = JudgeOwner("file", f.Name(), st)) return Refused(err);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refused(core::Errorf("file %s is writable by group or others (mode %04o)", f.Name(), st.st_mode & 07777));
  }
  return {};
}

core::Error JudgeTrustedFile(PlatformFile& f) { return JudgeOwnFile(f); }

core::Error Remove(const std::string& name) {
  if (unlink(name.c_str()) == 0) return {};
  // Kept because rmdir overwrites errno. For a file in a directory without write permission,
  // unlink gives EACCES and rmdir ENOTDIR, so EACCES is reported; for a directory that is not
  // empty, rmdir's own error is.
  const int e = errno;
  if (rmdir(name.c_str()) == 0) return {};
  // The directory's error counts only when the name is a directory.
  return PathError("remove", name, errno == ENOTDIR ? e : errno);
}

core::Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  return LinkError("rename", from, to, errno);
}

}  // namespace ks::provider::file::platform
