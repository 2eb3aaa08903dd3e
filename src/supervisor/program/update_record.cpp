// The update record: its text form, its durable write, and the finish of an interrupted update.
#include "supervisor/program/update_record.h"

#include <algorithm>
#include <filesystem>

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

FinishedUpdate FinishInterruptedUpdate(const Config& cfg, const checksum::HashFactory& factory,
                                       const std::vector<std::string>& known) {
  FinishedUpdate out;
  const std::string dir = cfg.AgentInstallDir();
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

  if (record.committed) {
    if (!removeBackups(cfg, record, &known)) {
      out.backupsLeft = true;
      return out;
    }
    file::RemoveFile(UpdateRecordPath(dir));
    return out;
  }

  // A step that fails for another reason than a missing file (a file held open, a read-only or
  // failing disk) keeps the record: the programs' backups stay, and the next start tries again.
  bool finished = true;
  for (const auto& [name, sum] : record.programs) {
    if (!isKnown(name)) continue;
    const std::string exe = exeOf(cfg, name), backup = exe + ".bak";
    out.cached.push_back(localFileName(cfg.DownloadDir(), name, sum));
    core::Error rerr = file::RenameFile(backup, exe);
    if (!rerr) {
      file::ChmodFile(exe, 0700);
      log::Printf("rolled back %s to its release before the interrupted update", name);
      continue;
    }
    if (!rerr.Is(file::ErrNotExist)) {
      log::Warnf("unable to roll %s back from the interrupted update: %s", name, rerr.message());
      finished = false;
      continue;
    }
    // No backup: either the install had not begun, or it put the release where there was none.
    std::unique_ptr<core::Hasher> h = factory.NewHash();
    auto [digest, serr] = file::SumOwnedFile(exe, *h, nullptr);
    if (serr || checksum::Text(digest) != sum) continue;
    if (core::Error err = file::RemoveFile(exe); err && !err.Is(file::ErrNotExist)) {
      log::Warnf("unable to remove %s of the interrupted update: %s", name, err.message());
      finished = false;
    } else if (!err) {
      log::Printf("removed %s of the interrupted update", name);
    }
  }
  if (finished) file::RemoveFile(UpdateRecordPath(dir));
  return out;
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
