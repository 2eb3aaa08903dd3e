// Operations on names on Linux.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fmt.h"
#include "provider/file/fsops.h"
#include "provider/file/path_error.h"

namespace ks::provider::file::platform {

core::Error MkdirAll(const std::string& dir, uint32_t perm) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  const size_t slash = dir.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (core::Error err = MkdirAll(dir.substr(0, slash), perm)) return err;
  }
  if (mkdir(dir.c_str(), static_cast<mode_t>(perm)) != 0) {
    const int e = errno;
    // Made meanwhile by someone else: judged like any existing directory.
    if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, e);
  }
  return {};
}

namespace {

core::Error Judge(const std::string& dir, const struct stat& st, const char* what) {
  const uid_t me = geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return core::Errorf("%s %s is owned by uid %d, not by uid %d", what, dir, st.st_uid, me);
  }
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return core::Errorf("%s %s is writable by group or others (mode %04o)", what, dir, st.st_mode & 07777);
  }
  return {};
}

}  // namespace

core::Error CheckPrivateDir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return PathError("lstat", dir, errno);
  if (S_ISLNK(st.st_mode)) {
    if (core::Error err = Judge(dir, st, "symbolic link")) return err;
    if (stat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return PathError("stat", dir, ENOTDIR);
  return Judge(dir, st, "directory");
}

core::Error Remove(const std::string& name) {
  if (unlink(name.c_str()) == 0) return {};
  const int e = errno;
  if (rmdir(name.c_str()) == 0) return {};
  // The directory's error counts only when the name is a directory.
  return PathError("remove", name, errno == ENOTDIR ? e : errno);
}

core::Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  return LinkError("rename", from, to, errno);
}

core::Error Chmod(const std::string& name, FileMode mode) {
  mode_t m = mode & 0777;
  if ((mode & kModeSetuid) != 0) m |= S_ISUID;
  if ((mode & kModeSetgid) != 0) m |= S_ISGID;
  if ((mode & kModeSticky) != 0) m |= S_ISVTX;
  if (chmod(name.c_str(), m) == 0) return {};
  return PathError("chmod", name, errno);
}

}  // namespace ks::provider::file::platform
