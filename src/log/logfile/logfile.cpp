/*
 * Appends log data to one file and decides, on the way into each write, whether that file must
 * first be reopened or turned into a backup. New and Write both go through checkFile, which drops
 * a handle whose path names another file, calls rotate when the size limit would be passed, and
 * opens the file if none is open. rotate prunes old backups, picks a free name and renames the
 * file. Its failures to delete or rename are ignored, and the write goes on in whatever file the
 * path then names.
 */
#include "log/logfile/logfile.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <system_error>

#include "core/fmt.h"
#include "core/strconv.h"
#include "core/strings.h"
#include "log/logfile/file.h"

namespace ks::log::logfile {
namespace {

namespace fs = std::filesystem;

// Paths travel as UTF-8 texts.
fs::path ToPath(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string FromPath(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The path with this platform's separators written as "/".
std::string Slashed(std::string s) {
  // Only where the separator differs: elsewhere a backslash may be part of a file name and has to
  // stay.
  if constexpr (fs::path::preferred_separator != '/') {
    std::replace(s.begin(), s.end(), static_cast<char>(fs::path::preferred_separator), '/');
  }
  return s;
}

const std::regex& BackupSuffix() {
  static const std::regex re(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  return re;
}

// Shell-style match of one path element: '*' any run of bytes, '?' one byte, the rest literal.
bool Match(std::string_view pattern, std::string_view name) {
  // star is the last '*' seen and resume the name position up to which it has matched. On a
  // mismatch that star takes one more byte and matching restarts behind it: "a*c" against "abcc"
  // first pairs its c with the third byte, finds a byte left over, and retries with the fourth.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      p++, n++;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

core::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  fs::path p = ToPath(pattern);
  std::string base = FromPath(p.filename());
  fs::path dir = p.parent_path();
  std::error_code ec;
  std::vector<std::string> names;
  // A failed increment sets ec and ends the loop, so the check below covers opening and reading
  // alike. Without a directory part the bare name is returned, not "./name", so that it still
  // starts with the caller's prefix.
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path name = it->path().filename();
    if (Match(base, FromPath(name))) names.push_back(FromPath(dir.empty() ? name : dir / name));
  }
  if (ec) return {{}, core::Error::New("glob " + pattern + ": " + ec.message())};
  return {std::move(names), {}};
}

core::Error Remove(const std::string& path) {
  std::error_code ec;
  // fs::remove returns false with ec clear when the path does not exist, so a file already gone is
  // a success.
  if (!fs::remove(ToPath(path), ec) && ec) return core::Error::New("remove " + path + ": " + ec.message());
  return {};
}

core::Error Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(ToPath(from), ToPath(to), ec);
  if (ec) return core::Error::New("rename " + from + " " + to + ": " + ec.message());
  return {};
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links: a dangling link still occupies the name.
  return fs::exists(fs::symlink_status(ToPath(path), ec));
}

// "YYYYMMDD.HHMM" of t in UTC.
std::string MinuteStamp(core::Time t) {
  using namespace std::chrono;
  auto minute = floor<minutes>(t);
  auto day = floor<days>(minute);
  year_month_day ymd{day};
  hh_mm_ss<minutes> hm{minute - day};
  // Zero-padded to a fixed width, so bytewise order is time order: 5 March 2024, 07:09 gives
  // "20240305.0709".
  return core::Sprintf("%04d%02d%02d.%02d%02d", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                       hm.hours().count(), hm.minutes().count());
}

std::string BackupName(const std::string& fileName, const BackupInfo& b) {
  std::string name = fileName + "." + b.ts;
  if (b.index > 0) name.append(".").append(core::FormatInt(b.index));
  return name;
}

}  // namespace

core::Hook<core::Result<std::vector<std::string>>(const std::string&)> globFunc(Glob);
core::Hook<core::Error(const std::string&)> removeFunc(Remove);
core::Hook<core::Error(const std::string&, const std::string&)> renameFunc(Rename);

void SortNewestFirst(BackupInfoSlice& list) {
  std::sort(list.begin(), list.end(), [](const BackupInfo& a, const BackupInfo& b) {
    return a.ts != b.ts ? a.ts > b.ts : a.index > b.index;
  });
}

// How often at most the writer checks that its path still names the open file.
constexpr core::Duration kRecheck = std::chrono::seconds(1);

struct LogFileWriter::OpenFile {
  os::Handle handle;
  int64_t size;                 // the file's size as this writer knows it
  core::SteadyTime nextCheck;   // the first time the path is checked again
};

LogFileWriter::LogFileWriter(std::string fileName, Options options)
    : fileName_(std::move(fileName)), opts_(options) {}

LogFileWriter::~LogFileWriter() { (void)Close(); }

core::Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, Options options) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(fileName), options));
  // Only opens the file: with none open yet, checkFile skips its rotation step.
  if (core::Error err = w->checkFile(0)) return {nullptr, err};
  return {std::move(w), {}};
}

core::Result<size_t> LogFileWriter::Write(std::string_view data) {
  if (core::Error err = checkFile(data.size())) return {0, err};
  auto [n, err] = os::WriteAll(file_->handle, data, fileName_);
  // Counted even when the write failed part way, and before Close, which leaves file_ null.
  file_->size += static_cast<int64_t>(n);
  if (err) (void)Close();  // the file may be gone: the next write opens it anew
  return {n, err};
}

core::Error LogFileWriter::Close() {
  if (!file_) return {};
  // Moved out first, so that the writer has no open file even when closing fails.
  std::unique_ptr<OpenFile> f = std::move(file_);
  return os::Close(f->handle, fileName_);
}

core::Error LogFileWriter::checkFile(size_t n) {
  if (file_) {
    core::SteadyTime now = core::Steady();
    if (now >= file_->nextCheck) {
      file_->nextCheck = now + kRecheck;
      if (os::Replaced(file_->handle, fileName_)) {
        (void)Close();  // removed or moved away: recreated below
      } else if (auto [size, err] = os::Size(file_->handle); !err) {
        // Picks up bytes that others appended or cut since the last check.
        file_->size = size;
      }
    }
  }
  // Reaching the limit exactly is allowed: with MaxSize 100 and size 90, 10 bytes still fit and 11
  // rotate.
  if (file_ && opts_.MaxSize > 0 && file_->size + static_cast<int64_t>(n) > opts_.MaxSize) {
    (void)Close();
    rotate(core::Now());
  }
  if (!file_) {
    auto [h, err] = os::OpenAppend(fileName_);
    if (err) return err;
    auto [size, serr] = os::Size(h);
    file_ = std::make_unique<OpenFile>(OpenFile{h, serr ? 0 : size, core::Steady() + kRecheck});
  }
  return {};
}

BackupInfoSlice LogFileWriter::backups() const {
  std::string prefix = Slashed(fileName_) + ".";
  BackupInfoSlice list;
  // A coarse filter only: '?' also matches non-digits, so the regex below decides.
  auto [names, err] = globFunc(prefix + "????????.????*");
  if (err) return list;
  for (const std::string& raw : names) {
    std::string name = Slashed(raw);
    std::string_view rest = name;
    if (core::HasPrefix(rest, prefix)) rest.remove_prefix(prefix.size());
    if (!std::regex_match(rest.begin(), rest.end(), BackupSuffix())) continue;
    std::vector<std::string> parts = core::Split(rest, ".");
    // The regex guarantees the first two parts. The raw path is kept for deletion.
    BackupInfo b{parts[0] + "." + parts[1], 0, raw};
    if (parts.size() > 2) {
      auto [index, perr] = core::ParseInt(parts[2], 10, 64);
      if (perr) continue;
      b.index = index;
    }
    list.push_back(std::move(b));
  }
  SortNewestFirst(list);
  return list;
}

void LogFileWriter::rotate(core::Time now) {
  std::optional<BackupInfoSlice> list;
  if (opts_.MaxBackups >= 1) {
    list = backups();
    // One less than the limit, as the rename below adds a backup: with MaxBackups 3 and five on
    // disk, the two newest stay.
    size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (list->size() > keep) {
      for (size_t i = keep; i < list->size(); i++) (void)removeFunc((*list)[i].name);
      list->resize(keep);
    }
  }
  std::string ts = MinuteStamp(now);
  // The first rotation of this writer learns the newest backup from disk, so the count goes on
  // after a restart: with "20240305.0709.2" there, the next one in that minute gets index 3. Later
  // rotations use the remembered value.
  if (!lastBackup_) {
    if (!list) list = backups();
    lastBackup_ = list->empty() ? BackupInfo{} : list->front();
  }
  if (lastBackup_->ts == ts) {
    lastBackup_->index++;
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }
  // A backup of that name exists when the clock was set back: it is kept, and the count moves on.
  while (Exists(BackupName(fileName_, *lastBackup_))) lastBackup_->index++;
  (void)renameFunc(fileName_, BackupName(fileName_, *lastBackup_));
}

}  // namespace ks::log::logfile
