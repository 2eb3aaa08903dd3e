// The download cache: release addresses, checksum texts, locate, and the clean-up at start.
#include <algorithm>
#include <chrono>
#include <set>

#include "checksum/checksum.h"
#include "core/fmt.h"
#include "core/strings.h"
#include "log/log.h"
#include "provider/download/download.h"
#include "provider/file/file.h"
#include "supervisor/program/store.h"
#include "tethra/url.h"

namespace ks::supervisor::program {

namespace file = provider::file;

namespace {

// Why the download path cannot be put after CDNURI as it is written; empty when it can.
std::string PathFault(std::string_view path) {
  const size_t first = path.find_first_of("/?#");
  if (path.substr(0, first).find(':') != std::string_view::npos) return "it names a scheme";
  if (path.find('@') != std::string_view::npos) return "it holds \"@\"";
  if (path.find('\\') != std::string_view::npos) return "it holds a backslash";
  if (path.substr(0, 2) == "//") return "it starts with \"//\"";
  const std::string_view beforeQuery = path.substr(0, path.find_first_of("?#"));
  for (const std::string& seg : core::Split(beforeQuery, "/")) {
    if (seg == "..") return "it holds a \"..\" segment";
  }
  return "";
}

// The lines of a hold after a download that failed verification or could not be written, and
// what the held error says of each.
constexpr const char* kVerificationHold =
    "download of %s version %s failed verification %d time(s); not downloaded again for %s";
constexpr std::string_view kVerificationFailed = "its download failed verification";
constexpr const char* kWriteHold =
    "download of %s version %s could not be written %d time(s); not downloaded again for %s";
constexpr std::string_view kWriteFailed = "its download could not be written";

}  // namespace

std::mutex downloadMux;

std::string localFileName(const std::string& dir, const std::string& name, const std::string& checksum) {
  return file::JoinPath(dir, name + "." + checksum.substr(0, 6));
}

bool validChecksum(const checksum::HashFactory& factory, const std::string& text) {
  const size_t want = 2 * factory.NewHash()->Digest().size();
  if (text.size() != want) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string shownChecksum(const checksum::HashFactory& factory, const std::string& text) {
  return validChecksum(factory, text) ? text : core::Sprintf("%.200q", text);
}

core::Result<std::string> releaseURL(const std::string& cdnURI, const std::string& path) {
  // The path is judged as written and as a server would read it, with its escapes undone.
  std::string fault = PathFault(path);
  if (fault.empty()) {
    auto [unescaped, uerr] = tethra::PathUnescape(path);
    fault = uerr ? "it holds a bad %-escape" : PathFault(unescaped);
  }
  if (!fault.empty()) return {"", core::Errorf("refusing download path %.200q: %s", path, fault)};
  auto [base, berr] = tethra::ParseURL(cdnURI);
  if (berr) return {"", core::Errorf("refusing download path %.200q: bad download base address: %s", path, berr.message())};
  const std::string url = cdnURI + path;
  auto [u, err] = tethra::ParseURL(url);
  if (err || u.scheme != base.scheme || core::ToLower(u.Hostname()) != core::ToLower(base.Hostname()) ||
      u.Port() != base.Port() || u.user.has_value() != base.user.has_value()) {
    return {"", core::Errorf("refusing download path %.200q: it leaves the download base address", path)};
  }
  return {url, {}};
}

core::Result<std::string> program::locate(const std::string& version, const std::string& checksum,
                                           const std::string& path, bool fetch) {
  if (path.empty()) return {"", core::Errorf("locate(%s %s) with empty path", name, version)};
  // An empty or malformed text matches no file: every attempt would download in vain.
  if (!validChecksum(*hashFactory, checksum)) {
    return {"", core::Errorf("refusing release %s of %s: checksum %.200q is not a lower-case hexadecimal digest of %d characters",
                             version, name, checksum, 2 * hashFactory->NewHash()->Digest().size())};
  }
  const std::string cache = localFileName(cfg->DownloadDir(), name, checksum);
  if (auto [have, err] = sumOf(cache); !err && have == checksum) {
    log::Printf("using cached %s version %s", name, version);
    return {cache, {}};
  } else if (err.Is(file::ErrNoResources)) {
    // A cache file that could not be read for want of resources is not known to be stale: no
    // download now.
    return {"", core::Errorf("error reading %s: %s", cache, err.message())};
  }
  if (!fetch) {
    return {"", core::Errorf("no download of %s version %s: its download path holds another release than %s", name,
                             version, checksum)};
  }
  auto [url, uerr] = releaseURL(cfg->CDNURI(), path);
  if (uerr) return {"", uerr};
  {
    std::lock_guard<std::mutex> holding(holdMu);
    if (core::Error held = heldBack(failed, "downloading", version, checksum, path)) {
      return {"", held};
    }
  }
  // The path part is the agent list's text.
  const std::string from = log::CurrentLevel.load() >= log::kVerbose ? " from " + core::Shown(tethra::RedactText(url)) : "";

  log::Printf("queue download of %s version %s%s", name, version, from);
  std::lock_guard<std::mutex> downloading(downloadMux);
  log::Printf("starting download of %s version %s%s", name, version, from);
  // Hashed while it is written: the body is read once.
  std::unique_ptr<core::Hasher> hasher = hashFactory->NewHash();
  auto [got, derr] = file::DownloadFile(url, cfg->DownloadDir(), name + ".tmp-",
                                        [&hasher](const void* p, size_t n) { hasher->Update(p, n); });
  if (derr) {
    // A release whose bytes came and were refused (beyond the size limit, or a compressed body
    // that does not inflate, inflates to next to nothing for what it sends, or whose stated end
    // cuts its stream short) is held back as one that fails its checksum: the next poll would
    // fetch the same bytes again. So is one whose bytes came and could not be written (the disk
    // is full): the next poll would fetch them to fail again. A body whose connection ended early
    // is not: the next poll may well bring it whole.
    if (derr.Is(file::ErrDownloadTooLarge) || derr.Is(file::ErrCorruptDownload)) {
      holdBack(failed, kVerificationHold, kVerificationFailed, version, checksum, path);
    } else if (derr.Is(file::ErrDownloadNotWritten)) {
      holdBack(failed, kWriteHold, kWriteFailed, version, checksum, path);
    }
    return {"", core::Errorf("error downloading %s: %s", name, derr.message())};
  }
  const std::string tmp = got.file->Name();
  file::ChmodOpen(*got.file, 0600);
  got.file->Close();
  const std::string computed = checksum::Text(hasher->Digest());
  if (computed != checksum) {
    file::RemoveFile(tmp);
    holdBack(failed, kVerificationHold, kVerificationFailed, version, checksum, path);
    return {"", core::Errorf("bad signature for %s: %s wanted: %s", name, computed, checksum)};
  }
  {
    std::lock_guard<std::mutex> holding(holdMu);
    failed.reset();
  }
  if (core::Error merr = file::MoveFile(tmp, cache)) {
    file::RemoveFile(tmp);
    return {"", core::Errorf("error renaming file: %s", merr.message())};
  }
  log::Printf("completed download of %s version %s%s", name, version, from);
  return {cache, {}};
}

core::Duration HoldStep(int failures) {
  constexpr core::Duration kFirst = std::chrono::seconds(10), kMost = std::chrono::hours(1);
  core::Duration step = kFirst;
  for (int i = 1; i < failures && step < kMost; ++i) step *= 2;
  return std::min(step, kMost);
}

core::Error program::heldBack(std::optional<failedRelease>& hold, const char* doing, const std::string& version,
                              const std::string& checksum, const std::string& path) {
  if (hold && (hold->checksum != checksum || hold->path != path)) hold.reset();  // another release
  if (!hold || core::Steady() >= hold->until) return {};
  const auto left = std::chrono::ceil<std::chrono::seconds>(hold->until - core::Steady());
  return core::Error::Wrap(core::Sprintf("not %s %s version %s again for %s: %s %d time(s)", doing, name, version,
                                         core::FormatDuration(left), hold->failure, hold->failures),
                           ErrReleaseHeld);
}

void program::holdBack(std::optional<failedRelease>& hold, const char* what, std::string_view failure,
                       const std::string& version, const std::string& checksum, const std::string& path) {
  std::lock_guard<std::mutex> holding(holdMu);
  if (!hold || hold->checksum != checksum || hold->path != path || hold->failure != failure) {
    hold = failedRelease{checksum, path, failure};
  }
  ++hold->failures;
  const core::Duration step = HoldStep(hold->failures);
  hold->until = core::Steady() + step;
  log::Warn(core::Sprintf(what, name, version, hold->failures, core::FormatDuration(step)));
}

void CleanupDownloadDir(const Config& cfg, const std::vector<std::string>& names, const std::vector<std::string>& keep) {
  const std::set<std::string> programs(names.begin(), names.end());
  const std::set<std::string> kept(keep.begin(), keep.end());
  const std::string dir = cfg.DownloadDir();
  // Names are removed only where no one else can swap the directory for another one.
  if (file::CheckPrivateDir(dir)) return;
  auto [d, err] = file::Open(dir);
  if (err) return;
  log::Print("cleaning up downloads directory");
  auto [entries, rerr] = d->Readdirnames(0);
  for (const std::string& entry : entries) {
    const size_t dot = entry.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string path = file::JoinPath(dir, entry);
    if (programs.count(entry.substr(0, dot)) && !kept.count(path)) file::RemoveFile(path);
  }
  d->Close();
}

std::string ExecutableToAgentname(const std::string& text) {
  std::string name = core::ToLower(text);
  if (core::HasSuffix(name, ".exe")) name.resize(name.size() - 4);
  return name;
}

}  // namespace ks::supervisor::program
