// The rotating log file: an append-only file that is renamed to a backup named by the UTC minute
// when the next write would take it past a size limit, with the oldest backups deleted beyond a
// count, and that is recreated when it was removed or moved away behind the writer's back.
//
// The writer counts the bytes it wrote instead of asking the file system on every write. Once a
// second at most (by the installed clock's steady time), at a write, it checks that the path still
// names its open file and takes the file's size anew; a removed or moved file is recreated then,
// and after a failed write at the next write.
//
// Backups of F are F.YYYYMMDD.HHMM for the first rotation in a UTC minute and F.YYYYMMDD.HHMM.N
// for the further ones (N = 1, 2, ...). Only names whose suffix after "F." matches
// ^\d{8}\.\d{4}(?:\.\d+)?$ count as backups; other files beside the log are never touched. A
// backup name that already exists (the clock was set back) is never replaced: the rotation takes
// the next free count.
//
// The writer has no lock: its one caller, the output line logger, serialises the writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/hook.h"

namespace ks::log::logfile {

struct Options {
  // Bytes; when > 0, a write that would make the file larger first rotates it. <= 0: no limit.
  int64_t MaxSize = 0;
  // When >= 1, a rotation leaves at most this many backups. <= 0: every backup is kept.
  int MaxBackups = 0;
  // Carried; no effect on this platform.
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// The name parts of one backup: ts = "YYYYMMDD.HHMM" (UTC), index = its count within the minute,
// and the path it was listed under (pruning deletes that path, not a name rebuilt from the parts:
// "F.<ts>.01" and "F.<ts>.0" are backups whose rebuilt names would be other files).
struct BackupInfo {
  std::string ts;
  int64_t index = 0;
  std::string name;
};
using BackupInfoSlice = std::vector<BackupInfo>;

// Newest first: the greater ts (bytewise), then the greater index.
void SortNewestFirst(BackupInfoSlice& list);

class LogFileWriter {
 public:
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Rotates first when the data would take the file past MaxSize, (re)opens the file when none is
  // open or it was found gone, then appends. On an open error nothing is written and the next write
  // tries again.
  core::Result<size_t> Write(std::string_view data);

  // Forgets the open file and closes it (no error when none is open).
  core::Error Close();

  // The backups of the file on disk, newest first.
  BackupInfoSlice backups() const;

 private:
  friend core::Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, Options options);
  LogFileWriter(std::string fileName, Options options);

  core::Error checkFile(size_t n);
  void rotate(core::Time now);

  struct OpenFile;
  std::string fileName_;
  std::unique_ptr<OpenFile> file_;
  Options opts_;
  std::optional<BackupInfo> lastBackup_;
};

// Opens (creating when missing) the file for appending. A file already larger than MaxSize is not
// rotated until the first write.
core::Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, Options options);

// The file operations of rotation, replaceable in tests. globFunc lists the names that match a
// shell-style pattern ('*' and '?' in the last path element; the directory part is literal).
extern core::Hook<core::Result<std::vector<std::string>>(const std::string& pattern)> globFunc;
extern core::Hook<core::Error(const std::string& path)> removeFunc;
extern core::Hook<core::Error(const std::string& from, const std::string& to)> renameFunc;

}  // namespace ks::log::logfile
