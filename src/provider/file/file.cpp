#include "provider/file/file.h"

#include <filesystem>
#include <thread>
#include <tuple>

#include "core/chan.h"
#include "core/clock.h"
#include "core/fmt.h"
#include "provider/file/fsops.h"
#include "sys/kernel/kernel.h"
#include "sys/locking/locking.h"

namespace ks::provider::file {

const core::Error ErrNotRegular = core::Error::Sentinel("only regular files supported");
const core::Error ErrFileChanged = core::Error::Sentinel("file changed");
const core::Error ErrDownloadTooLarge = core::Error::Sentinel("download body exceeds its limit");
const core::Error ErrCorruptDownload = core::Error::Sentinel("download body is corrupt");
const core::Error ErrDownloadNotWritten = core::Error::Sentinel("download body not written");

namespace {

std::string ParentDir(const std::string& name) {
  std::string parent = std::filesystem::path(name).parent_path().string();
  return parent.empty() ? "." : parent;
}

core::Result<std::shared_ptr<osFile>> openFile(const std::string& name, int flag, uint32_t perm, uint32_t dirPerm) {
  kernel::ForkGuard forkLock;
  if ((flag & kOCreate) == 0 || dirPerm == 0) {
    auto [f, err] = OsOpenFile(name, flag, perm);
    if (err) return {nullptr, core::Error::Wrap(core::Sprintf("error opening %s: %s", name, err.message()), err)};
    CloseOnExec(*f);
    return {std::make_shared<osFile>(std::move(f)), {}};
  }
  // The directory is made and judged before the open, and the file is opened in the directory
  // that was judged: a directory someone else planted or swapped in is never written into.
  auto [dir, derr] = platform::OpenPrivateDir(ParentDir(name), dirPerm);
  // Out of descriptors (or memory), the directories may well be there: what failed is the open.
  if (derr.Is(ErrNoResources)) {
    return {nullptr, core::Error::Wrap(core::Sprintf("error opening %s: %s", name, derr.message()), derr)};
  }
  if (derr) return {nullptr, core::Errorf("unable to create directory: %s", derr.message())};
  auto [f, err] = platform::OpenAt(*dir, name, flag, perm);
  dir->Close();
  if (err) return {nullptr, core::Error::Wrap(core::Sprintf("error creating %s: %s", name, err.message()), err)};
  CloseOnExec(*f);
  return {std::make_shared<osFile>(std::move(f)), {}};
}

std::shared_ptr<File> newFile(std::shared_ptr<PlatformFile> f) { return std::make_shared<osFile>(std::move(f)); }

}  // namespace

std::string internal::NineDigits() {
  uint64_t r = 0;
  if (!core::RandomBytes(&r, sizeof r)) {
    r = static_cast<uint64_t>(core::UnixNano(core::Now())) ^ std::hash<std::thread::id>{}(std::this_thread::get_id());
  }
  return core::Sprintf("%09d", r % 1000000000);
}

namespace {

// The watcher of a Lock with a change callback: puts exactly one value into result. `opened` is
// the identity of the open file, read by Lock before its lock call: on Windows a second call on a
// handle that a thread is blocked in LockFileEx on is not to be relied on.
void checkInode(const std::string& name, FileIdentity opened, core::Latch stop, core::Chan<bool> result,
                uint64_t intervalMs, const ChangeCallback& changed) {
  core::Ticker ticker{std::chrono::milliseconds(intervalMs)};
  bool seen = false;
  for (;;) {
    std::optional<core::Time> tick;
    if (core::Select(core::RecvCase(stop), core::RecvCase(ticker.C(), &tick)) == 0) break;
    auto [now, nerr] = StatName(name);
    if (!nerr && now.id == opened) continue;
    if (core::Error cbErr = changed(); !cbErr) {
      result.Send(true);
      return;
    }
    seen = true;
  }
  result.Send(seen);
}

}  // namespace

core::Hook<core::Result<std::shared_ptr<osFile>>(const std::string&, int, uint32_t, uint32_t)> OpenFile{openFile};
core::Hook<std::shared_ptr<File>(std::shared_ptr<PlatformFile>)> NewFile{newFile};
core::Hook<core::Error(const std::string&)> RemoveFile{platform::Remove};
core::Hook<core::Error(const std::string&, const std::string&)> RenameFile{platform::Rename};

core::Result<std::shared_ptr<File>> Open(const std::string& name) {
  auto [f, err] = OpenFile(name, kORdonly, 0, 0);
  if (err) return {nullptr, err};
  return {f, {}};
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  if (dir.empty()) return name;
  const char last = dir.back();
  if (last == kSeparator || last == '/' || (kSeparator == '\\' && last == ':' && dir.size() == 2)) return dir + name;
  return dir + kSeparator + name;
}

core::Result<std::shared_ptr<File>> OpenLockfile(const std::string& name) {
  auto [f, err] = OpenFile(name, kORdonly | kOCreate | kONoFollow, 0400, 0755);
  if (err) return {nullptr, err};
  return {f, {}};
}

core::Result<std::shared_ptr<File>> temp(const std::string& dir, const std::string& pattern) {
  kernel::ForkGuard forkLock;
  auto [d, derr] = platform::OpenPrivateDir(dir, 0755);
  if (derr) return {nullptr, core::Errorf("unable to create dir: %s", derr.message())};
  core::Error last;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    const std::string name = JoinPath(dir, pattern + internal::NineDigits());
    auto [f, err] = platform::OpenAt(*d, name, kORdwr | kOCreate | kOExcl | kONoFollow, 0600);
    if (!err) {
      d->Close();
      CloseOnExec(*f);
      return {std::make_shared<osFile>(std::move(f)), {}};
    }
    last = err;
    if (!err.Is(ErrExist)) break;
  }
  d->Close();
  return {nullptr, core::Errorf("unable to create temp file: %s", last.message())};
}

core::Error MakePrivateDir(const std::string& dir) {
  auto [d, err] = platform::OpenPrivateDir(dir, 0700);
  if (err) return err;
  return d->Close();
}

core::Error CheckPrivateDir(const std::string& dir) { return platform::CheckPrivateDir(dir); }

namespace {

// The error of a step on from: a refusal says what was refused.
core::Error refusing(const std::string& from, const core::Error& err) {
  if (!err.Is(ErrRefusedFile)) return err;
  return Refused(core::Errorf("refusing %s: %s", from, err.message()));
}

// The file at name in the private directory dir, opened without following a link and refused
// unless judge accepts the open file; its information beside.
core::Result<std::pair<std::shared_ptr<PlatformFile>, FileInfo>> openJudgedAt(
    PlatformFile& dir, const std::string& name, core::Error (*judge)(PlatformFile&) = platform::JudgeOwnFile) {
  auto [f, err] = platform::OpenAt(dir, name, kORdonly | kONoFollow | kONonblock, 0);
  if (err) return {{}, err};
  CloseOnExec(*f);
  if (core::Error jerr = judge(*f)) return {{}, jerr};
  auto [info, serr] = f->Stat();
  if (serr) return {{}, serr};
  return {{std::move(f), info}, {}};
}

core::Error moreNames(const std::string& name, const FileInfo& info) {
  return Refused(
      core::Errorf("file %s has %d names (hard links): a change of it would show under each", name, info.links));
}

// The file at name, read-only, in its directory judged private, never through a link at the name,
// refused unless judge accepts the open file.
core::Result<std::shared_ptr<File>> openJudged(const std::string& name, core::Error (*judge)(PlatformFile&)) {
  kernel::ForkGuard forkLock;
  auto [dir, derr] = platform::OpenPrivateDir(ParentDir(name), 0);
  if (derr) return {nullptr, derr};
  auto [opened, err] = openJudgedAt(*dir, name, judge);
  dir->Close();
  if (err) return {nullptr, err};
  return {std::make_shared<osFile>(std::move(opened.first)), {}};
}

}  // namespace

core::Result<std::shared_ptr<File>> OpenOwned(const std::string& name) { return openJudged(name, platform::JudgeOwnFile); }

core::Result<std::shared_ptr<File>> OpenTrusted(const std::string& name) {
  return openJudged(name, platform::JudgeTrustedFile);
}

core::Error RestoreFile(const std::string& from, const std::string& to, FileMode mode) {
  std::shared_ptr<PlatformFile> f;
  {
    kernel::ForkGuard forkLock;
    auto [dir, derr] = platform::OpenPrivateDir(ParentDir(to), 0);
    if (derr) return derr;
    auto [opened, err] = openJudgedAt(*dir, from);
    dir->Close();
    if (err) return refusing(from, err);
    if (opened.second.links > 1) return refusing(from, moreNames(from, opened.second));
    f = std::move(opened.first);
  }
  // The mode is set on the very file that was judged, before it takes the name.
  core::Error err = platform::ChmodOpen(*f, mode & kModePerm);
  f->Close();
  if (err) return err;
  return RenameFile(from, to);
}

core::Result<bool> BackUpFile(const std::string& from, const std::string& to, FileMode mode) {
  std::shared_ptr<PlatformFile> f;
  FileInfo info;
  {
    kernel::ForkGuard forkLock;
    auto [dir, derr] = platform::OpenPrivateDir(ParentDir(from), 0);
    if (derr) return {false, derr};
    auto [opened, err] = openJudgedAt(*dir, from);
    dir->Close();
    if (err) return {false, refusing(from, err)};
    std::tie(f, info) = std::move(opened);
  }
  struct Closer {
    PlatformFile& f;
    ~Closer() { f.Close(); }
  } closeFile{*f};
  if (info.links > 1) {
    // Another name shares the file: its bytes are copied, and the file itself is left as it is.
    osFile source(f);
    return {true, InstallFile(source, to, mode)};
  }
  if (core::Error err = RenameFile(from, to)) return {false, err};
  // After the rename: a mode that cannot be set leaves the file runnable where it was.
  platform::ChmodOpen(*f, mode & kModePerm);
  return {false, {}};
}

core::Error ChmodOpen(File& f, FileMode mode) { return platform::ChmodOpen(f.OsFile(), mode & kModePerm); }

core::Error osFile::Lock(ChangeCallback changed, uint64_t intervalMs) {
  if (!changed) return locking::LockFile_Block(*f_);
  auto [info, err] = f_->Stat();
  if (err) return err;
  if (!info.IsRegular()) return ErrNotRegular;
  core::Latch stop;
  core::Chan<bool> result(1);
  auto [watcher, serr] = core::TrySpawn([name = f_->Name(), id = info.id, stop, result,
                                         intervalMs = intervalMs == 0 ? 1000 : intervalMs, changed = std::move(changed)] {
    checkInode(name, id, stop, result, intervalMs, changed);
  });
  if (serr) return serr;
  core::Error lockErr = locking::LockFile_Block(*f_);
  stop.Close();
  const bool wasChanged = result.Recv().value_or(true);
  watcher.join();
  if (lockErr) return lockErr;
  return wasChanged ? ErrFileChanged : core::Error();
}

core::Error osFile::TryLock() { return locking::LockFile_NoBlock(*f_); }

core::Error osFile::Unlock() { return locking::UnlockFile(*f_); }

}  // namespace ks::provider::file
