// The update record: its text form, its durable write, and the finish of an interrupted update.
#include "supervisor/program/update_record.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/fmt.h"
#include "core/strings.h"
#include "log/log.h"
#include "provider/file/file.h"
#include "supervisor/program/store.h"

namespace ks::supervisor::program {

namespace file = provider::file;

namespace {

constexpr std::string_view kHeader = "ks-steward update record 1";
// A record names a handful of programs: anything longer is not one.
constexpr size_t kMostBytes = 64 << 10;

std::string text(const UpdateRecord& record) {
  std::string out = std::string(kHeader) + "\n" + (record.committed ? "committed" : "installing") + "\n";
  for (const auto& [name, sum] : record.programs) out += name + " " + sum + "\n";
  return out;
}

bool plainName(const std::string& s) {
  return !s.empty() && s.size() <= 255 && s != "." && s != ".." &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
         });
}

core::Result<UpdateRecord> parse(const std::string& body) {
  const core::Error bad = core::Error::New("not an update record");
  if (body.empty() || body.back() != '\n') return {{}, bad};
  std::vector<std::string> lines = core::Split(std::string_view(body).substr(0, body.size() - 1), "\n");
  if (lines.size() < 2 || lines[0] != kHeader || (lines[1] != "committed" && lines[1] != "installing")) {
    return {{}, bad};
  }
  UpdateRecord record;
  record.committed = lines[1] == "committed";
  for (size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> f = core::Split(lines[i], " ");
    if (f.size() != 2 || !plainName(f[0]) || !plainName(f[1])) return {{}, bad};
    record.programs.emplace_back(f[0], f[1]);
  }
  return {record, {}};
}

std::string exeOf(const Config& cfg, const std::string& name) {
  return file::JoinPath(cfg.AgentInstallDir(), name + ".exe");
}

// Removes the leftovers of a write of the record cut off: ".update.record.tmp-" and digits.
void removePartialRecords(const std::string& dir) {
  auto [d, err] = file::Open(dir);
  if (err) return;
  auto [entries, rerr] = d->Readdirnames(0);
  d->Close();
  const std::string prefix = ".update.record.tmp-";
  for (const std::string& entry : entries) {
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
    if (entry.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    file::RemoveFile(file::JoinPath(dir, entry));
  }
}

// The committed record's backups removed; whether none is left.
bool removeBackups(const Config& cfg, const UpdateRecord& record, const std::vector<std::string>* known) {
  bool left = false;
  for (const auto& [name, sum] : record.programs) {
    if (known && std::find(known->begin(), known->end(), name) == known->end()) continue;
    const std::string backup = exeOf(cfg, name) + ".bak";
    core::Error err = file::RemoveFile(backup);
    if (!err) {
      log::Debugf("removed the backup of %s left by its committed update", name);
    } else if (!err.Is(file::ErrNotExist)) {
      log::Debugf("the backup of %s left by its committed update stays for now: %s", name, err.message());
      left = true;
    }
  }
  return !left;
}

}  // namespace

std::string UpdateRecordPath(const std::string& installDir) { return file::JoinPath(installDir, "update.record"); }

core::Error WriteUpdateRecord(const std::string& installDir, const UpdateRecord& record) {
  return file::WriteFileDurably(UpdateRecordPath(installDir), text(record), 0600);
}

core::Result<std::optional<UpdateRecord>> ReadUpdateRecord(const std::string& installDir) {
  const std::string path = UpdateRecordPath(installDir);
  auto [f, err] = file::OpenOwned(path);
  if (err.Is(file::ErrNotExist)) return {std::nullopt, {}};
  if (err) return {std::nullopt, err};
  std::string body;
  char buf[4096];
  core::Error rerr;
  for (;;) {
    auto [n, e] = f->Read(buf, sizeof buf);
    body.append(buf, n);
    if (e.Is(file::ErrEOF)) break;
    if (e) {
      rerr = e;
      break;
    }
    if (body.size() > kMostBytes) {
      rerr = core::Errorf("%s: longer than %d bytes", path, kMostBytes);
      break;
    }
  }
  f->Close();
  if (rerr) return {std::nullopt, rerr};
  auto [record, perr] = parse(body);
  if (perr) return {std::nullopt, core::Errorf("%s: %s", path, perr.message())};
  return {record, {}};
}

namespace {

// An installing record that a start could not finish, kept until every program of it is done.
struct keptUpdate {
  UpdateRecord record;
  std::vector<std::string> known;  // the programs of the record that the install knows
  // The programs whose step is still to be done, and those whose executable holds the record's
  // release.
  std::set<std::string> pending, atNew;
  // Every program of it is at the record's release: a set of one release, which runs as it is, is
  // not tried again in this process and is rolled back by the next start; no update replaces its
  // backups meanwhile.
  bool oneRelease = false;
  // The programs that have agents to run (ProgramsInUse); until told, every known one.
  std::optional<std::set<std::string>> inUse;
  // The failed attempts in a row and the moment before which none is tried again.
  int failures = 0;
  core::SteadyTime until{};
  // The programs whose executable a later attempt changed, until their records read it again.
  std::set<std::string> changed;
  // What SayOnceOfInterruptedUpdate said last.
  std::string said;
  // What the record was when it could not be written again, as last said (said once while it
  // lasts); empty once it was written or read as the update's.
  std::string recordFault;

  // Whether the programs that have agents to run are of both sides of the update: none of them
  // may run then.
  bool mixed() const {
    if (pending.empty() || oneRelease) return false;
    bool atNewSide = false, atOldSide = false;
    for (const std::string& name : known) {
      if (inUse && inUse->count(name) == 0) continue;
      (atNew.count(name) ? atNewSide : atOldSide) = true;
    }
    return atNewSide && atOldSide;
  }
};

// Whether two records tell the same update: the order of the programs' lines does not count.
bool sameUpdate(UpdateRecord a, UpdateRecord b) {
  std::sort(a.programs.begin(), a.programs.end());
  std::sort(b.programs.begin(), b.programs.end());
  return a == b;
}

std::mutex keptMu;
std::map<std::string, keptUpdate> keptUpdates;  // by install directory; guarded by keptMu

enum class step { kDone, kChanged, kFailed };

// The rollback of one program of an installing record: its backup put back, or without one a
// release of the update that was installed where there was none removed. The failure's cause in
// why.
step rollBack(const Config& cfg, const checksum::HashFactory& factory, const std::string& name,
              const std::string& sum, core::Error& why) {
  const std::string exe = exeOf(cfg, name), backup = exe + ".bak";
  core::Error rerr = file::RestoreFile(backup, exe, 0700);
  if (!rerr) {
    log::Printf("rolled back %s to its release before the interrupted update", name);
    return step::kChanged;
  }
  if (rerr.Is(file::ErrRefusedFile)) {
    // Never followed, never put in place: no backup of this install's. While it lies there the
    // step is not done, and the executable stays.
    if (core::Error derr = file::RemoveFile(backup); derr && !derr.Is(file::ErrNotExist)) {
      why = core::Errorf("%s; unable to remove it: %s", rerr.message(), derr.message());
      return step::kFailed;
    }
    log::Warnf("not rolling %s back from the interrupted update's backup: %s; removed it", name, rerr.message());
  } else if (!rerr.Is(file::ErrNotExist)) {
    // A step that could not be done now (the backup's mode cannot be set, a read-only or failing
    // disk, the executable mounted over): the record and both files stay.
    why = rerr;
    return step::kFailed;
  }
  // No backup: either the install had not begun, or it put the release where there was none.
  std::unique_ptr<core::Hasher> h = factory.NewHash();
  auto [digest, serr] = file::SumOwnedFile(exe, *h, nullptr);
  if (serr.Is(file::ErrNoResources)) {
    why = serr;
    return step::kFailed;
  }
  if (serr.Is(file::ErrNotExist) || (!serr && checksum::Text(digest) != sum)) {
    log::Debugf("the interrupted update had not installed %s", name);
    return step::kDone;
  }
  if (serr) {
    log::Printf("the interrupted update's record names %s %s, which no file of it holds (%s): dropped", name, sum,
                serr.message());
    return step::kDone;
  }
  core::Error err = file::RemoveFile(exe);
  if (err && !err.Is(file::ErrNotExist)) {
    why = core::Errorf("unable to remove %s: %s", exe, err.message());
    return step::kFailed;
  }
  if (!err) log::Printf("removed %s of the interrupted update", name);
  return err ? step::kDone : step::kChanged;
}

// The programs of known (of the record) whose executable holds the record's release.
std::set<std::string> atRecordRelease(const Config& cfg, const checksum::HashFactory& factory,
                                      const UpdateRecord& record, const std::vector<std::string>& known) {
  std::set<std::string> out;
  for (const auto& [name, sum] : record.programs) {
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    std::unique_ptr<core::Hasher> h = factory.NewHash();
    auto [digest, err] = file::SumOwnedFile(exeOf(cfg, name), *h, nullptr);
    if (!err && checksum::Text(digest) == sum) out.insert(name);
  }
  return out;
}

// The rollback steps of the pending programs; the failures said in one WARN, with the next try.
void attempt(const Config& cfg, const checksum::HashFactory& factory, keptUpdate& kept) {
  std::vector<std::string> failed, why;
  for (const auto& [name, sum] : kept.record.programs) {
    if (kept.pending.count(name) == 0) continue;
    core::Error err;
    const step done = rollBack(cfg, factory, name, sum, err);
    if (done == step::kFailed) {
      failed.push_back(name);
      why.push_back(err.message());
      continue;
    }
    kept.pending.erase(name);
    if (done == step::kChanged) kept.changed.insert(name);
  }
  kept.atNew = atRecordRelease(cfg, factory, kept.record, kept.known);
  if (kept.pending.empty()) return;
  kept.oneRelease = kept.atNew.size() == kept.known.size();
  if (kept.oneRelease) {
    // Every program is at the update's release: a set of one release, which runs as it is; the
    // next start rolls it back, and no update replaces its backups meanwhile.
    log::Warnf("unable to roll %s back from the interrupted update: %s; every program of it is at its new release, "
               "and runs so until the next start rolls it back (no update replaces it meanwhile)",
               core::Join(failed, ", "), core::Join(why, "; "));
    return;
  }
  kept.until = core::Steady() + HoldStep(++kept.failures);
  log::Warnf("unable to roll %s back from the interrupted update: %s (%d time(s)); its agents do not run at a mixed "
             "set of releases meanwhile, tried again in %s",
             core::Join(failed, ", "), core::Join(why, "; "), kept.failures, core::FormatDuration(HoldStep(kept.failures)));
}

}  // namespace

FinishedUpdate FinishInterruptedUpdate(const Config& cfg, const checksum::HashFactory& factory,
                                       const std::vector<std::string>& known) {
  FinishedUpdate out;
  const std::string dir = cfg.AgentInstallDir();
  {
    std::lock_guard<std::mutex> lock(keptMu);
    keptUpdates.erase(dir);  // a new start judges afresh
  }
  // Only where no one else could have put the record or the files it names.
  if (file::CheckPrivateDir(dir)) return out;
  removePartialRecords(dir);
  auto [found, err] = ReadUpdateRecord(dir);
  if (err) {
    log::Warnf("ignoring the update record: %s", err.message());
    return out;
  }
  if (!found) return out;
  const UpdateRecord& record = *found;
  auto isKnown = [&](const std::string& name) { return std::find(known.begin(), known.end(), name) != known.end(); };
  std::vector<std::string> named;
  for (const auto& [name, sum] : record.programs) {
    if (isKnown(name)) {
      named.push_back(name);
    } else {
      log::Printf("the interrupted update's record names %s, which this install does not know: dropped", name);
    }
  }

  if (record.committed) {
    // Its backups that cannot go yet (Windows: one still runs) go at a later poll.
    out.backupsLeft = !removeBackups(cfg, record, &known);
    if (!out.backupsLeft) file::RemoveFile(UpdateRecordPath(dir));
    if (!named.empty()) log::Printf("rolled the committed update forward: %s keep their new releases", core::Join(named, ", "));
    return out;
  }

  // A step that fails for another reason than a missing file (a file held open or mounted over, a
  // read-only or failing disk) keeps the record and the programs' backups: it is tried again
  // (RetryInterruptedUpdate), and the next start tries too.
  keptUpdate kept{record, named};
  for (const std::string& name : named) {
    kept.pending.insert(name);
    auto sum = std::find_if(record.programs.begin(), record.programs.end(), [&](const auto& p) { return p.first == name; });
    out.cached.push_back(localFileName(cfg.DownloadDir(), name, sum->second));
  }
  attempt(cfg, factory, kept);
  if (kept.pending.empty()) {
    file::RemoveFile(UpdateRecordPath(dir));
    return out;
  }
  kept.changed.clear();  // no program record was made yet
  std::lock_guard<std::mutex> lock(keptMu);
  keptUpdates[dir] = std::move(kept);
  return out;
}

void RetryInterruptedUpdate(const Config& cfg, const checksum::HashFactory& factory) {
  const std::string dir = cfg.AgentInstallDir();
  keptUpdate kept;
  {
    std::lock_guard<std::mutex> lock(keptMu);
    auto it = keptUpdates.find(dir);
    if (it == keptUpdates.end() || it->second.pending.empty()) return;
    kept = it->second;
  }
  // Whatever became of the record (removed, rewritten, made unreadable), the update is this
  // process's to finish, and its record says so for a start after a crash.
  auto [found, err] = ReadUpdateRecord(dir);
  std::string fault;
  if (err || !found || !sameUpdate(*found, kept.record)) {
    const std::string what = err ? "cannot be read (" + err.message() + ")" : !found ? "is gone" : "was changed";
    if (core::Error werr = WriteUpdateRecord(dir, kept.record)) {
      // Said once while the record stays so (the write's error names a new temporary file each time).
      fault = what;
      log::Write(fault == kept.recordFault ? log::kDebug : log::kWarn,
                 core::Sprintf("the interrupted update's record %s: unable to write it again: %s", what, werr.message()));
    } else {
      log::Warnf("the interrupted update's record %s under this process: written again", what);
    }
  }
  if (fault != kept.recordFault) {
    std::lock_guard<std::mutex> lock(keptMu);
    if (auto it = keptUpdates.find(dir); it != keptUpdates.end()) it->second.recordFault = fault;
    kept.recordFault = fault;
  }
  if (kept.oneRelease || core::Steady() < kept.until) return;
  kept.changed.clear();
  attempt(cfg, factory, kept);
  if (kept.pending.empty()) {
    file::RemoveFile(UpdateRecordPath(dir));
    log::Print("finished the rollback of the interrupted update: its agents run their releases before it");
  }
  std::lock_guard<std::mutex> lock(keptMu);
  auto it = keptUpdates.find(dir);
  if (it == keptUpdates.end()) return;
  // The changes not yet told stay to be told, and the programs in use are the latest told.
  kept.changed.insert(it->second.changed.begin(), it->second.changed.end());
  kept.inUse = it->second.inUse;
  if (kept.pending.empty() && kept.changed.empty()) {
    keptUpdates.erase(it);
  } else {
    it->second = std::move(kept);
  }
}

void ProgramsInUse(const std::string& installDir, const std::set<std::string>& names) {
  std::lock_guard<std::mutex> lock(keptMu);
  auto it = keptUpdates.find(installDir);
  if (it != keptUpdates.end()) it->second.inUse = names;
}

bool SayOnceOfInterruptedUpdate(const std::string& installDir, const std::string& text) {
  std::lock_guard<std::mutex> lock(keptMu);
  auto it = keptUpdates.find(installDir);
  if (it == keptUpdates.end() || it->second.said == text) return false;
  it->second.said = text;
  return true;
}

std::optional<InterruptedUpdate> KeptInterruptedUpdate(const std::string& installDir) {
  std::lock_guard<std::mutex> lock(keptMu);
  auto it = keptUpdates.find(installDir);
  if (it == keptUpdates.end() || it->second.pending.empty()) return std::nullopt;
  return InterruptedUpdate{it->second.record, it->second.atNew, it->second.oneRelease};
}

bool HeldByInterruptedUpdate(const std::string& installDir, const std::string& name) {
  std::lock_guard<std::mutex> lock(keptMu);
  auto it = keptUpdates.find(installDir);
  if (it == keptUpdates.end() || !it->second.mixed()) return false;
  const auto& programs = it->second.record.programs;
  return std::any_of(programs.begin(), programs.end(), [&](const auto& p) { return p.first == name; });
}

bool TakeRolledBack(const std::string& installDir, const std::string& name) {
  std::lock_guard<std::mutex> lock(keptMu);
  auto it = keptUpdates.find(installDir);
  if (it == keptUpdates.end() || it->second.changed.erase(name) == 0) return false;
  if (it->second.pending.empty() && it->second.changed.empty()) keptUpdates.erase(it);
  return true;
}

void ForgetInterruptedUpdate(const std::string& installDir) {
  std::lock_guard<std::mutex> lock(keptMu);
  auto it = keptUpdates.find(installDir);
  if (it == keptUpdates.end()) return;
  // The records of the programs that an attempt changed still read their executables again.
  it->second.pending.clear();
  if (it->second.changed.empty()) keptUpdates.erase(it);
}

bool RemoveCommittedBackups(const Config& cfg) {
  const std::string dir = cfg.AgentInstallDir();
  auto [found, err] = ReadUpdateRecord(dir);
  if (err || !found || !found->committed) return true;
  if (!removeBackups(cfg, *found, nullptr)) return false;
  file::RemoveFile(UpdateRecordPath(dir));
  return true;
}

bool NamedByUpdateRecord(const std::string& installDir, const std::string& name) {
  auto [found, err] = ReadUpdateRecord(installDir);
  if (err || !found) return false;
  return std::any_of(found->programs.begin(), found->programs.end(), [&](const auto& p) { return p.first == name; });
}

}  // namespace ks::supervisor::program
