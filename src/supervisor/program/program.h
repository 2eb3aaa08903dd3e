// Program records: one per agent program the supervisor runs (its own executable included). A
// record knows the program's executable in the install directory, the release installed, and the
// subscribers to tell after a committed update. The supervisor's core works against the
// interfaces here; the records themselves come from NewProgram.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/config/views.h"
#include "checksum/checksum.h"
#include "core/error.h"
#include "core/hook.h"
#include "provider/file/file.h"
#include "supervisor/process/process.h"
#include "sys/env/env.h"

namespace ks::supervisor::program {

// What the program records read of the options: AgentInstallDir, CDNURI, DownloadDir,
// NoUpgrades, in that order.
using Config = app::config::ProgramConfig;

// A desired release, as the agent-list intake fills it.
struct Spec {
  // Checksum text of the release's executable.
  std::string Sum;
  // Release number in normalised form.
  std::string Version;
  // Path of the executable under the download base address.
  std::string CDNPath;

  friend bool operator==(const Spec&, const Spec&) = default;
};

// Told by a program after a committed update (instances implement it). Called on the thread
// that ran the update, after the program has released its lock.
class UpdateSubscriber {
 public:
  virtual ~UpdateSubscriber() = default;
  virtual void ProgramUpdated() = 0;
};

// Decides whether a release change goes ahead. SetRelease calls UpdateRequired once after
// comparing releases, Install with the download's result and Commit with the install's result;
// a false answer gives the change up. Install and Commit may block (a coordinated update holds
// every program there until all have answered).
class UpdateController {
 public:
  virtual ~UpdateController() = default;
  virtual bool Commit(core::Error installErr) = 0;
  virtual bool Install(core::Error downloadErr) = 0;
  virtual void UpdateRequired(bool required) = 0;
};

// One program record. Safe from any thread; the record serialises itself under its program lock
// (taken after an instance's lock, before the download lock).
class Program {
 public:
  virtual ~Program() = default;
  // Adds a subscriber to the set; the set holds it until RemoveSubscriber.
  virtual void AddSubscriber(std::shared_ptr<UpdateSubscriber> sub) = 0;
  // The download path of the recorded release.
  virtual std::string CDNPath() = 0;
  // The executable path in the install directory.
  virtual std::string FilePath() = 0;
  // Sets the download path when none is recorded.
  virtual void FixCDNPath(const std::string& path) = 0;
  // The program name.
  virtual std::string Name() = 0;
  // Removes a subscriber (compared by identity); an absent one: nothing.
  virtual void RemoveSubscriber(const std::shared_ptr<UpdateSubscriber>& sub) = 0;
  // Checks (and repairs) the installed executable and starts it with the arguments (the texts
  // after the path) and the environment; the file (none: the null device) becomes the agent's
  // standard error.
  virtual core::Result<std::shared_ptr<process::Process>> Run(const std::vector<std::string>& args,
                                                              std::shared_ptr<env::Environ> environment,
                                                              std::shared_ptr<provider::file::File> file) = 0;
  // Records, and when the checksum differs fetches and installs, the release; controller may be
  // absent (the default controller: go ahead exactly when there is no error). On a committed
  // update returns the subscribers that were told.
  virtual core::Result<std::vector<std::shared_ptr<UpdateSubscriber>>> SetRelease(
      const std::string& version, const std::string& checksum, const std::string& path,
      std::shared_ptr<UpdateController> controller) = 0;
  // The size of the subscriber set. Adding, removing and counting subscribers never wait for a
  // start (Run) or an install.
  virtual int SubscriberCount() = 0;
  // Checksum text of the installed release; empty when none was readable, and while none may run
  // (an interrupted update that the start could not finish leaves its programs at a mixed set:
  // program/update_record.h). Never waits for a start or an install.
  virtual std::string Sum() = 0;
};

// A record for the program name, with the installed executable's checksum read through the
// factory's hashers, no version and no download path yet.
extern core::Hook<std::shared_ptr<Program>(const std::string& name, std::shared_ptr<const checksum::HashFactory> factory,
                                           std::shared_ptr<const Config> cfg)>
    NewProgram;

// Clears the download directory of earlier downloads of the listed programs but the files named
// in keep (the releases of an interrupted update); a directory that is not private
// (provider::file::CheckPrivateDir) is left alone, as a missing one is.
void CleanupDownloadDir(const Config& cfg, const std::vector<std::string>& names,
                        const std::vector<std::string>& keep = {});

// The agent name an executable's base name stands for: lower case, a final ".exe" dropped.
std::string ExecutableToAgentname(const std::string& text);

// What a program gives instead of a download (SetRelease's download error, a start's repair)
// while a release whose download failed verification or could not be written is held back; the
// back-off's step was warned of when the download failed. Is(ErrInstallAborted) holds for it too.
extern const core::Error ErrReleaseHeld;

// How long a release is held back after its failures-th failure in a row (a download refused,
// an install failed): 10 s, doubling with each failure, at most an hour.
core::Duration HoldStep(int failures);

// A checksum from the agent list as a log line shows it: unchanged when it is a checksum text of
// the factory's kind, else quoted and cut to 200 characters, as every other text of the list.
std::string shownChecksum(const checksum::HashFactory& factory, const std::string& text);

}  // namespace ks::supervisor::program
