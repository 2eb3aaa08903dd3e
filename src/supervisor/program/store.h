// The program store: the record behind Program, the download cache it fills from the download
// endpoint, and the install of a verified release over the executable with a backup that an
// update controller commits or rolls back.
//
// Disk layout (names joined with the platform's separator):
//   <AgentInstallDir>/<name>.exe          the installed release, mode 0700
//   <AgentInstallDir>/<name>.exe.bak      the previous executable while an install is undecided, 0600;
//                                         a record made while it lies there without <name>.exe
//                                         (an install cut off by the process's end) puts it back,
//                                         one made beside a readable <name>.exe removes it
//                                         (unless the update record names the program:
//                                         update_record.h)
//   <AgentInstallDir>/.<name>.exe.tmp-<digits>  a copy in progress (an install); a record made
//                                         while one lies there removes it
//   <DownloadDir>/<name>.<6 hex digits>   a verified release (first six characters of its checksum), 0600;
//                                         installed by copying it from the very open file that
//                                         was hashed, and removed once the install is committed
//   <DownloadDir>/<name>.tmp-<digits>     a download in progress; removed on any failure
//
// Only regular files of the program's own in private directories count as installed executables
// and cached releases (provider::file::OpenOwned): a link, another user's file or one that others
// may write to is refused, and an executable refused so is installed again (0700) before a start.
//
// Lock order: an instance's lock, then a record's lock (mu), then downloadMux.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/checksum.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/hook.h"
#include "provider/file/platform_file.h"
#include "supervisor/program/launch.h"
#include "supervisor/program/program.h"

namespace ks::supervisor::program {

// What SetRelease returns when its controller answered false: the cause's text, or "aborted"
// when there was none. Is(ErrInstallAborted) holds for every such error.
extern const core::Error ErrInstallAborted;
core::Error InstallAborted(core::Error cause);


// The default controller (a release without one: the supervisor's own): Install and Commit go
// ahead exactly when they are given no error; UpdateRequired does nothing.
class defUpdateController final : public UpdateController {
 public:
  bool Commit(core::Error installErr) override { return !installErr; }
  bool Install(core::Error downloadErr) override { return !downloadErr; }
  void UpdateRequired(bool) override {}
};

// Serialises the downloads of every record; taken inside locate, after a record's lock.
extern std::mutex downloadMux;

// <dir>/<name>.<the first six characters of checksum> (the whole checksum when shorter).
std::string localFileName(const std::string& dir, const std::string& name, const std::string& checksum);

// Whether text is a checksum text of the factory's kind: lower-case hexadecimal, two characters
// per digest byte.
bool validChecksum(const checksum::HashFactory& factory, const std::string& text);

// The address of a release: CDNURI followed directly by the download path. The path, as written
// and with its %-escapes undone, must be relative: no scheme, no "@", no backslash, no ".."
// segment, not starting with "//"; and the address must keep the scheme, host and port of
// CDNURI. Otherwise an error that names the path.
core::Result<std::string> releaseURL(const std::string& cdnURI, const std::string& path);


// One record per program name. Every field below mu is read and written under mu only.
class program final : public Program {
 public:
  program(std::string name, std::shared_ptr<const checksum::HashFactory> factory, std::shared_ptr<const Config> cfg);

  void AddSubscriber(std::shared_ptr<UpdateSubscriber> sub) override;
  std::string CDNPath() override;
  std::string FilePath() override { return exe; }
  void FixCDNPath(const std::string& path) override;
  std::string Name() override { return name; }
  void RemoveSubscriber(const std::shared_ptr<UpdateSubscriber>& sub) override;
  core::Result<std::shared_ptr<process::Process>> Run(const std::vector<std::string>& args,
                                                      std::shared_ptr<env::Environ> environment,
                                                      std::shared_ptr<provider::file::File> file) override;
  core::Result<std::vector<std::shared_ptr<UpdateSubscriber>>> SetRelease(
      const std::string& version, const std::string& checksum, const std::string& path,
      std::shared_ptr<UpdateController> controller) override;
  int SubscriberCount() override;
  std::string Sum() override;

  // With mu held: exe unchanged since it last held sum is good without a read; otherwise it
  // is hashed, and when its checksum is not sum, checkExe logs "wrong signature for %s: %s" (when exe
  // could be read) and puts the release back from the cache, else from the endpoint. A recorded
  // download path known to hold another release (upgrades off) is not fetched: then only the
  // cache can repair.
  core::Error checkExe();

  // A verified file of the release in the cache, downloaded when the cache has none. The path
  // and the checksum text are checked before anything is looked up or fetched. With fetch false
  // only the cache is looked at. Takes downloadMux around a download. A release whose download
  // failed verification (its content refused: a wrong checksum, a body beyond the size limit, a
  // compressed body that does not inflate) or could not be written (no space left on the device)
  // is not fetched again until its hold has passed (ErrReleaseHeld).
  core::Result<std::string> locate(const std::string& version, const std::string& checksum, const std::string& path,
                                   bool fetch = true);

  const std::string name;
  const std::string exe;  // AgentInstallDir joined with name, then ".exe"
  const std::shared_ptr<const Config> cfg;
  const std::shared_ptr<const checksum::HashFactory> hashFactory;

  std::mutex mu;  // the program lock
  // Checksum text of the installed release; empty when none was readable. Written under mu and
  // sumMu both, read under either: Sum() never waits for a start or an install, which hold mu.
  std::string sum;
  std::mutex sumMu;
  // The executable was there at creation but could not be read: SetRelease reads it again first.
  // Written under mu.
  std::atomic<bool> sumUnread{false};
  // The recorded release, under recordMu (taken briefly, inside mu or alone): recording a release
  // that changes nothing never waits for a start.
  std::mutex recordMu;
  std::string version;  // of the recorded release; empty until a release was set
  std::string cdnPath;  // download path of the recorded release; empty until set
  // cdnPath was recorded with upgrades off for a release other than sum, so it cannot repair sum:
  // checkExe then looks only in the cache.
  bool cdnPathStale = false;
  // The instances told of a committed update, under their own lock: adding and removing one never
  // waits for a start or an install, which hold the program lock.
  std::mutex subscribersMu;
  std::set<std::shared_ptr<UpdateSubscriber>> subscribers;  // guarded by subscribersMu

  // The last release whose download failed verification or could not be written, held back
  // from downloads for a time that doubles with each failure in a row of the same kind (10 s,
  // 20 s, ... at most an hour); asking for another release (checksum or download path) forgets
  // it, and so does a verified download. Guarded by holdMu.
  struct failedRelease {
    std::string checksum, path;
    std::string_view failure;  // what failed, as the held error says it ("its install failed")
    int failures = 0;
    core::SteadyTime until;
  };
  std::mutex holdMu;
  std::optional<failedRelease> failed;
  // The last release whose install failed here (a backup, the copy or its check), held back
  // from installs by the same steps; another release forgets it, and so does a committed install.
  // Guarded by holdMu.
  std::optional<failedRelease> failedInstall;
  // The installed file as it was when checkExe last found it to hold verifiedSum; none until
  // then, and again whenever this record moves anything to or from exe. A file with the same
  // identity, size and times holds the same bytes: writing to it, replacing it or renaming
  // another file over it changes at least one of them.
  std::optional<provider::file::FileInfo> verifiedInfo;
  std::string verifiedSum;

 private:
  // Holds the release back after a download that failed verification or could not be written,
  // or an install that failed, for the next step of the back-off (the first step after a failure
  // of another kind), with one WARN line a step: what, a format of the name, the version, the
  // count of failures and the hold; failure, a constant text, says it for heldBack.
  void holdBack(std::optional<failedRelease>& hold, const char* what, std::string_view failure,
                const std::string& version, const std::string& checksum, const std::string& path);
  // ErrReleaseHeld, its text saying for how long and why (the hold's failure: "its download
  // failed verification"), while the hold is on the release; none otherwise, and a hold of
  // another release is forgotten. With holdMu held.
  core::Error heldBack(std::optional<failedRelease>& hold, const char* doing, const std::string& version,
                       const std::string& checksum, const std::string& path);
  // With mu held: reads exe again when a later attempt of the kept interrupted update changed it
  // (update_record.h), so that the record holds what lies there.
  void followInterruptedUpdate();
  // sum, or none while the kept interrupted update leaves the program at a mixed set (nothing of
  // it may run). With mu or sumMu held.
  std::string runnableSum() const;
  // At creation: removes what an install cut off by the process's end left beside exe (partial
  // copies, and the backup when exe was readable: readErr absent, unless the update record names
  // the program: recorded).
  void removeLeftovers(const core::Error& readErr, bool recorded);
  // The checksum text, through a fresh hasher, of the file at path opened as one the program may
  // run or install from (OpenOwned: a regular file of its own in a private directory, no link);
  // with opened given, the open file that was hashed is handed out there.
  core::Result<std::string> sumOf(const std::string& path, std::shared_ptr<provider::file::File>* opened = nullptr) const;
};

// newProgram(name, factory, cfg): what NewProgram holds.
std::shared_ptr<Program> newProgram(const std::string& name, std::shared_ptr<const checksum::HashFactory> factory,
                                    std::shared_ptr<const Config> cfg);

}  // namespace ks::supervisor::program
