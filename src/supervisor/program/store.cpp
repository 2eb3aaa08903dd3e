// The program record: its accessors, SetRelease (install with backup, commit or rollback) and the
// check of the installed executable before a start.
#include "supervisor/program/store.h"

#include <filesystem>

#include "core/fmt.h"
#include "core/panic.h"
#include "log/log.h"
#include "provider/file/file.h"
#include "supervisor/program/update_record.h"

namespace ks::supervisor::program {

namespace file = provider::file;

const core::Error ErrInstallAborted = core::Error::Sentinel("aborted");

const core::Error ErrReleaseHeld = core::Error::Wrap("release held back", ErrInstallAborted);

core::Error InstallAborted(core::Error cause) {
  if (!cause) return ErrInstallAborted;
  if (cause.Is(ErrInstallAborted)) return cause;
  return core::Error::Wrap(cause.message(), ErrInstallAborted);
}

program::program(std::string name_, std::shared_ptr<const checksum::HashFactory> factory,
                 std::shared_ptr<const Config> cfg_)
    : name(std::move(name_)),
      exe(file::JoinPath(cfg_->AgentInstallDir(), name + ".exe")),
      cfg(std::move(cfg_)),
      hashFactory(std::move(factory)) {
  core::Result<std::string> read = sumOf(exe);
  // A backup that the update record names is the record's: put back at the start or removed once
  // free (a committed update's), never taken for what an install without a record left.
  const bool recorded = NamedByUpdateRecord(cfg->AgentInstallDir(), name);
  if (!recorded && read.err.Is(file::ErrNotExist)) {
    // An install ended (the process killed) between moving the executable to its backup and
    // putting the new release in its place: the previous release is put back, as the install's
    // rollback would have done, rather than left unused while the program has no executable.
    // A backup that is not a file of the program's own (a link) is left where it is.
    if (core::Error err = file::RestoreFile(exe + ".bak", exe, 0700); !err) {
      log::Printf("restored %s from the backup of an interrupted install", name);
      read = sumOf(exe);
    } else if (err.Is(file::ErrRefusedFile)) {
      log::Warnf("not restoring %s from the backup of an interrupted install: %s", name, err.message());
    } else if (!err.Is(file::ErrNotExist)) {
      // Kept for the next record of the program to put back.
      log::Warnf("unable to restore %s from the backup of an interrupted install: %s", name, err.message());
    }
  }
  if (!read.err) sum = read.value;
  // As checkExe says it before a start: the release is installed again before it runs.
  if (read.err.Is(file::ErrRefusedFile)) log::Warnf("refusing installed %s: %s", name, read.err.message());
  // A file that could not be read for want of resources (too many open files) may well hold a
  // release: it is read again before anything is installed over it.
  sumUnread = read.err.Is(file::ErrNoResources);
  removeLeftovers(read.err, recorded);
}

void program::removeLeftovers(const core::Error& readErr, bool recorded) {
  // The partial copies of an install: "." followed by exe's name, ".tmp-" and
  // digits (nothing else of another program or of anyone else's naming).
  const std::filesystem::path exePath(exe);
  const std::string prefix = "." + exePath.filename().string() + ".tmp-";
  const std::string dir = exePath.parent_path().string();
  // Only where no one else could have put such names, or swap the directory meanwhile.
  if (auto [d, err] = file::Open(dir.empty() ? "." : dir); !err && !file::CheckPrivateDir(dir.empty() ? "." : dir)) {
    auto [entries, rerr] = d->Readdirnames(0);
    d->Close();
    for (const std::string& entry : entries) {
      if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
      if (entry.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
      if (!file::RemoveFile(file::JoinPath(exePath.parent_path().string(), entry))) {
        log::Printf("removed %s, left by an interrupted install of %s", entry, name);
      }
    }
  }
  // A backup beside a readable executable: no install of this program is under way while its
  // record is made, so it is what an install cut off after its move left.
  const std::string backup = exe + ".bak";
  if (!recorded && !readErr && !file::RemoveFile(backup)) {
    log::Printf("removed the backup of an interrupted install of %s", name);
  }
}

core::Result<std::string> program::sumOf(const std::string& path, std::shared_ptr<file::File>* opened) const {
  std::unique_ptr<core::Hasher> h = hashFactory->NewHash();
  auto [digest, err] = file::SumOwnedFile(path, *h, opened);
  if (err) return {"", err};
  return {checksum::Text(digest), {}};
}

void program::AddSubscriber(std::shared_ptr<UpdateSubscriber> sub) {
  std::lock_guard<std::mutex> lock(subscribersMu);
  subscribers.insert(std::move(sub));
}

void program::RemoveSubscriber(const std::shared_ptr<UpdateSubscriber>& sub) {
  std::lock_guard<std::mutex> lock(subscribersMu);
  subscribers.erase(sub);
}

int program::SubscriberCount() {
  std::lock_guard<std::mutex> lock(subscribersMu);
  return static_cast<int>(subscribers.size());
}

std::string program::CDNPath() {
  std::lock_guard<std::mutex> lock(recordMu);
  return cdnPath;
}

std::string program::Sum() {
  {
    // A change that a later attempt of the kept interrupted update made is read in here, unless a
    // start or an install holds the program lock: they read it in first themselves.
    std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
    if (lock.owns_lock()) followInterruptedUpdate();
  }
  std::lock_guard<std::mutex> lock(sumMu);
  return runnableSum();
}

std::string program::runnableSum() const { return HeldByInterruptedUpdate(cfg->AgentInstallDir(), name) ? "" : sum; }

void program::followInterruptedUpdate() {
  if (!TakeRolledBack(cfg->AgentInstallDir(), name)) return;
  core::Result<std::string> read = sumOf(exe);
  {
    std::lock_guard<std::mutex> shown(sumMu);
    sum = read.err ? "" : read.value;
  }
  sumUnread = read.err.Is(file::ErrNoResources);
  verifiedInfo.reset();
  // The recorded download path is the release's that was rolled back from.
  std::lock_guard<std::mutex> record(recordMu);
  cdnPathStale = true;
}

void program::FixCDNPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(recordMu);
  if (cdnPath.empty()) {
    cdnPath = path;
    cdnPathStale = false;
    log::Debugf("set %s cdnPath to %.200q", name, path);
  } else {
    log::Warnln("cdnPath non-blank for", name);
  }
}

core::Result<std::shared_ptr<process::Process>> program::Run(const std::vector<std::string>& args,
                                                             std::shared_ptr<env::Environ> environment,
                                                             std::shared_ptr<provider::file::File> stderrFile) {
  return launch(
      mu,
      [&] {
        // While the interrupted update leaves its programs at a mixed set, none is there to run.
        followInterruptedUpdate();
        std::lock_guard<std::mutex> record(recordMu);
        return Release{exe, runnableSum(), version};
      },
      [&] { return checkExe(); }, args, std::move(environment), std::move(stderrFile));
}

core::Result<std::vector<std::shared_ptr<UpdateSubscriber>>> program::SetRelease(
    const std::string& newVersion, const std::string& checksum, const std::string& path,
    std::shared_ptr<UpdateController> controller) {
  log::Debugf("requires %s version %s (%s)", name, newVersion, shownChecksum(*hashFactory, checksum));
  if (!controller) controller = std::make_shared<defUpdateController>();

  {
    // A release that changes nothing here (the one installed, or any with upgrades off) is only
    // recorded: it does not wait for the program's starts, which hold its lock while they check
    // and start the executable (thousands may be queued). The lock is needed only to read an
    // executable that could not be read before.
    std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
    if (!lock.owns_lock() && sumUnread.load()) lock.lock();
    if (lock.owns_lock()) followInterruptedUpdate();
    if (lock.owns_lock() && sumUnread) {
      core::Result<std::string> read = sumOf(exe);
      if (read.err.Is(file::ErrNoResources)) {
        lock.unlock();
        // Not known to differ: nothing is fetched, and the next poll tries again.
        const core::Error err = core::Errorf("error reading %s: %s", exe, read.err.message());
        controller->UpdateRequired(true);
        controller->Install(err);
        return {{}, InstallAborted(err)};
      }
      std::lock_guard<std::mutex> shown(sumMu);
      sum = read.err ? "" : read.value;
      sumUnread = false;
    }
    bool same;
    {
      std::lock_guard<std::mutex> shown(sumMu);
      same = checksum == sum;
    }
    if (same || cfg->NoUpgrades()) {
      {
        std::lock_guard<std::mutex> record(recordMu);
        version = newVersion;
        cdnPath = path;
        // With upgrades off the path is the desired release's, not the installed one's: repairing
        // from it would fetch a file that can never match (at every start, for ever).
        cdnPathStale = !same;
      }
      if (lock.owns_lock()) lock.unlock();
      controller->UpdateRequired(false);
      return {{}, {}};
    }
  }

  controller->UpdateRequired(true);
  core::Error held;
  {
    std::lock_guard<std::mutex> holding(holdMu);
    held = heldBack(failedInstall, "installing", newVersion, checksum, path);
  }
  auto [located, lerr] = held ? core::Result<std::string>{"", held} : locate(newVersion, checksum, path);
  if (!controller->Install(lerr)) return {{}, InstallAborted(lerr)};
  if (lerr) {
    log::Warnf("program %s unable to proceed", name);
    return {{}, lerr};
  }

  std::unique_lock<std::mutex> lock(mu);
  verifiedInfo.reset();
  const std::string backup = exe + ".bak";
  bool haveBackup = false;
  core::Error installErr;
  if (!sum.empty()) {
    // A release is known to be installed, but not which one when no release was recorded yet (the
    // first update after a start): a file of another release, or a damaged one, is replaced.
    if (version.empty()) log::Printf("installed %s is %s, not the listed %s (%s)", name, sum, newVersion, checksum);
    file::RemoveFile(backup);
    auto [copied, err] = file::BackUpFile(exe, backup, 0600);
    if (err.Is(file::ErrNotExist)) {
      log::Debugf("backup failed for %s: %s", name, err.message());  // nothing installed to keep
    } else if (err.Is(file::ErrRefusedFile)) {
      // Not a file of the program's own: nothing of it is kept, and the install replaces the name
      // itself (never what it leads to).
      log::Warnf("not keeping installed %s as the backup of its update: %s", name, err.message());
    } else if (err) {
      // Without a backup a rollback could not put the installed release back: nothing moves.
      // The controller and the hold below say it.
      log::Debugf("backup failed for %s: %s", name, err.message());
      installErr = core::Errorf("backup failed for %s: %s", name, err.message());
    } else {
      haveBackup = true;
      if (copied) {
        log::Printf("installed %s has other names (hard links): its backup is a copy, and the file they share is "
                    "left as it is", name);
      }
    }
  }

  // The file installed is the very one that was hashed here: nothing can take its place between
  // the check and the copy.
  bool installed = false;  // exe holds a copy of the located file
  std::shared_ptr<file::File> source;
  if (!installErr) {
    auto [verified, verr] = sumOf(located, &source);
    if (verr || verified != checksum) {
      installErr = verr ? core::Errorf("error installing %s version %s: %s", name, newVersion, verr.message())
                        : core::Errorf("bad signature for %s: %s wanted: %s", name, verified, checksum);
      log::Debug(installErr.message());
    } else if (core::Error ierr = file::InstallFile(*source, exe, 0700)) {
      log::Debugf("error installing %s version %s: %s", name, newVersion, ierr.message());
      installErr = core::Errorf("error installing %s version %s: %s", name, newVersion, ierr.message());
    } else {
      installed = true;
      // What is committed is what lies in the install directory now, not what was verified in
      // the cache before the copy.
      auto [have, serr] = sumOf(exe);
      if (serr || have != checksum) {
        installErr = serr ? core::Errorf("error verifying installed %s version %s: %s", name, newVersion, serr.message())
                          : core::Errorf("bad signature for installed %s: %s wanted: %s", name, have, checksum);
        log::Debug(installErr.message());
      }
    }
  }
  if (source) source->Close();

  // A controller that commits an install that failed would record a release that is not there.
  // Said once a hold (with the cause by the controller, or by the own release's check).
  if (installErr) {
    holdBack(failedInstall, "install of %s version %s failed %d time(s); not installed again for %s",
             "its install failed", newVersion, checksum, path);
  }
  if (controller->Commit(installErr) && !installErr) {
    {
      std::lock_guard<std::mutex> holding(holdMu);
      failedInstall.reset();
    }
    if (haveBackup) file::RemoveFile(backup);
    file::RemoveFile(located);  // installed: it has left the cache
    log::Printf("updated %s to %s (%s)", name, newVersion, checksum);
    {
      std::lock_guard<std::mutex> shown(sumMu);
      sum = checksum;
    }
    {
      std::lock_guard<std::mutex> record(recordMu);
      version = newVersion;
      cdnPath = path;
      cdnPathStale = false;
    }
    std::vector<std::shared_ptr<UpdateSubscriber>> told;
    {
      // Those of the moment of the commit (the subscribers' lock is taken only inside mu, or alone).
      std::lock_guard<std::mutex> listed(subscribersMu);
      told.assign(subscribers.begin(), subscribers.end());
    }
    lock.unlock();
    for (const auto& s : told) s->ProgramUpdated();
    return {told, {}};
  }

  // Rollback: the copy goes (the verified file never left the cache), the previous executable
  // comes back in place.
  if (installed) file::RemoveFile(exe);
  if (haveBackup) {
    if (core::Error err = file::RestoreFile(backup, exe, 0700)) {
      log::Warnf("failed to restore binary for %s: %s", name, err.message());
      file::RemoveFile(exe);
      file::RemoveFile(backup);
    }
  }
  return {{}, InstallAborted(installErr)};
}

namespace {

// The information of a file the program may run (OpenOwned): never that of a link's target, nor
// of a file another user could have changed.
core::Result<file::FileInfo> ownInfo(const std::string& path) {
  auto [f, err] = file::OpenOwned(path);
  if (err) return {{}, err};
  auto info = f->Stat();
  f->Close();
  return info;
}

bool sameFile(const file::FileInfo& a, const file::FileInfo& b) {
  return a.id == b.id && a.size == b.size && a.modTime == b.modTime && a.changeTime == b.changeTime;
}

}  // namespace

core::Error program::checkExe() {
  auto [before, berr] = ownInfo(exe);
  if (!berr && verifiedInfo && verifiedSum == sum && sameFile(*verifiedInfo, before)) return {};
  verifiedInfo.reset();
  auto [have, err] = sumOf(exe);
  if (!err && have == sum) {
    // Kept only when nothing changed the file while it was read.
    auto [after, aerr] = ownInfo(exe);
    if (!berr && !aerr && sameFile(before, after)) {
      verifiedInfo = after;
      verifiedSum = sum;
    }
    return {};
  }
  // A file that could not be read for want of resources (too many open files) is not known to
  // be damaged: the start fails and is tried again later, without a download.
  if (err.Is(file::ErrNoResources)) return core::Errorf("error reading %s: %s", exe, err.message());
  if (!err) {
    log::Warnf("wrong signature for %s: %s", name, have);
  } else if (!err.Is(file::ErrNotExist)) {
    // A link, another user's file or one that others may write to is never run: it is replaced.
    log::Warnf("refusing installed %s: %s", name, err.message());
  }
  std::string wantVersion, wantPath;
  bool fetch;
  {
    std::lock_guard<std::mutex> record(recordMu);
    wantVersion = version;
    wantPath = cdnPath;
    fetch = !cdnPathStale;
  }
  auto [located, lerr] = locate(wantVersion, sum, wantPath, fetch);
  if (lerr) return lerr;
  std::shared_ptr<file::File> source;
  auto [verified, verr] = sumOf(located, &source);
  core::Error ierr = verr ? verr
                     : verified != sum ? core::Errorf("bad signature for %s: %s wanted: %s", name, verified, sum)
                                       : file::InstallFile(*source, exe, 0700);
  if (source) source->Close();
  if (ierr) return core::Errorf("error installing %s version %s: %s", name, wantVersion, ierr.message());
  file::RemoveFile(located);  // installed: it has left the cache
  return {};
}

std::shared_ptr<Program> newProgram(const std::string& name, std::shared_ptr<const checksum::HashFactory> factory,
                                    std::shared_ptr<const Config> cfg) {
  return std::make_shared<program>(name, std::move(factory), std::move(cfg));
}

core::Hook<std::shared_ptr<Program>(const std::string&, std::shared_ptr<const checksum::HashFactory>,
                                    std::shared_ptr<const Config>)>
    NewProgram(newProgram);

}  // namespace ks::supervisor::program
