/*
 * Carries the log file's handle operations out with POSIX calls, keeping no state between them:
 * the descriptor from OpenAppend is what the caller passes to the rest. Failures come back as
 * errors worded by PathError, except in Replaced, which counts a failed query as replaced.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/logfile/file.h"

namespace ks::log::logfile::os {
namespace {

core::Error PathError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return core::Error::New(std::string(op) + " " + path + ": " + reason);
}

}  // namespace

core::Result<Handle> OpenAppend(const std::string& path) {
  int fd;
  // Never through a link, and never waiting on a named pipe: only a regular file is written.
  do {
    // O_NONBLOCK makes the open of a pipe without a reader fail at once; a pipe that has one opens
    // and is turned away by the S_ISREG test below.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {-1, PathError("open", path, errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, core::Error::New("open " + path + ": not a regular file")};
  }
  return {fd, {}};
}

core::Result<size_t> WriteAll(Handle h, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(h), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, PathError("write", path, errno)};
    }
    // A write may take only part: after 60 of 100 bytes the next pass offers the remaining 40.
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

core::Error Close(Handle h, const std::string& path) {
  // EINTR counts as closed and is not retried, since the descriptor may already be free and reused
  // by another thread.
  if (::close(static_cast<int>(h)) != 0 && errno != EINTR) return PathError("close", path, errno);
  return {};
}

core::Result<int64_t> Size(Handle h) {
  struct stat st {};
  if (::fstat(static_cast<int>(h), &st) != 0) return {0, PathError("fstat", "log file", errno)};
  return {static_cast<int64_t>(st.st_size), {}};
}

bool Replaced(Handle h, const std::string& path) {
  struct stat open {}, named {};
  if (::fstat(static_cast<int>(h), &open) != 0) return true;
  if (::stat(path.c_str(), &named) != 0) return true;
  // Inode numbers are unique only within one device, so both must match.
  return open.st_dev != named.st_dev || open.st_ino != named.st_ino;
}

bool DeletePending(Handle) { return false; }  // a removed name is gone at once

Handle Stderr() { return STDERR_FILENO; }

}  // namespace ks::log::logfile::os
