// The coordinated update of one poll: every agent program with a desired release is brought to
// it all or nothing. Each program's SetRelease runs on a thread of its own and stops at two
// barriers: no program installs until every download has succeeded, and no program keeps its
// new executable until every install has succeeded. Included by the supervisor's sources and
// tests only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hook.h"
#include "supervisor/program/update_record.h"
#include "supervisor/supervisor_impl.h"

namespace ks::supervisor {

struct updateControllerOpts {
  // Owner of the program map.
  std::shared_ptr<supervisor> super;
  // Waits until every process killed by this poll is gone (on the download-phase thread).
  std::function<void()> start;
  // The instances made by this poll whose program is installed (on the download-phase thread,
  // after start): they are managed, so that they run that release while the update is under way,
  // before any program compares its release, unless a stop has called the update off.
  std::function<std::vector<std::shared_ptr<instance::Instance>>()> installed;
  // The completion step with the instances that a committed update has told (on the main loop).
  std::function<void(const std::vector<instanceID>&)> complete;
  // The desired releases by program name.
  std::map<std::string, program::Spec> programs;
  // The options of the program store: the install directory, where the update is recorded
  // (program/update_record.h).
  std::shared_ptr<const program::Config> store;
  // Told (on the main loop) when a committed update's backups could not all be removed yet: the
  // polls after it remove them (RemoveCommittedBackups) once they are free.
  std::function<void()> backupsLeft;
  // The supervisor's hold of updates whose record could not be written (none: no hold).
  std::shared_ptr<recordHold> hold;
  // The supervisor's memory of why the last update was aborted (none: every abort is warned of).
  std::shared_ptr<abortedUpdate> aborted;
};

// The back-off of updates whose record could not be written (as a failed install's): the
// failures in a row, and the moment before which none is installed. Main loop only.
struct recordHold {
  int failures = 0;
  core::SteadyTime until{};
};

// Why the last update was aborted, across the polls (each makes a controller of its own): an
// update that later polls abort for the same cause (the same releases that cannot be downloaded,
// a backup still in use, the same hold of the record) is warned of once, at DEBUG after, as the
// cause's own line is. Any thread.
class abortedUpdate {
 public:
  // Whether an abort for this cause is news (warned of): none was aborted since an update went
  // ahead, or for another cause. It is the cause remembered from now on.
  bool news(const std::string& cause);
  // An update went ahead, or none was needed: the next abort is news.
  void forget();

 private:
  std::mutex mu_;
  std::optional<std::string> cause_;
};

using subscriberList = std::vector<std::shared_ptr<program::UpdateSubscriber>>;

// How long the install and finalize steps (on the main loop) wait for the programs' threads
// (60 s), and the download phase for the programs' reports, a download included (the download's
// own time-out and a minute). Tests override them while no update runs.
extern core::Hook<core::Duration()> chainWait;
extern core::Hook<core::Duration()> downloadPhaseWait;
// How long an instance of this poll whose installed release the agent list does not name waits
// for the listed release before it runs the installed one (30 s; at most the download's own
// time-out). A download that fails, or a release held back, ends the wait at once. Tests override
// it while no update runs.
extern core::Hook<core::Duration()> heldStartWait;

class updateController final : public program::UpdateController,
                               public std::enable_shared_from_this<updateController> {
 public:
  // room: how many programs may report (the size of the result queues).
  updateController(updateControllerOpts opts, size_t room);

  // Starts the download phase on its own thread; the install or the finalize task arrives on the
  // returned queue.
  TaskQueue retrieve();
  // The install task (main loop): lets every program install, then decides the commit.
  std::optional<TaskQueue> install();
  // The finalize task (main loop): waits for every program's SetRelease, then runs complete.
  std::optional<TaskQueue> finalize();
  // A stop served while the download phase runs: every program waiting for the install
  // decision (now or later) is answered no, and the download-phase thread ends without sending
  // a task. Main loop only; harmless once the decision is made.
  void abort();

  bool Commit(core::Error installErr) override;
  bool Install(core::Error downloadErr) override;
  void UpdateRequired(bool required) override;

  // What a program's report adds to the calls above (on its thread): its name once it needs an
  // update, and the result of its download.
  void noteRequired(const std::string& name);
  void noteDownload(const std::string& name, const core::Error& err);

  // The number of programs whose release differs (after the check phase).
  int mismatches() const { return mismatchCount_.load(); }

 private:
  void downloadPhase(TaskQueue next);
  void runProgram(const std::shared_ptr<program::Program>& prg, const program::Spec& spec,
                  core::Chan<subscriberList> release);
  // Raises installCh with the verdict unless it was raised already; whether this call raised it.
  bool decideInstall(bool ok);
  // Manages the instances held back from their installed release (unless a stop came), each
  // with the line that says which release it runs and why; why: the cause when the program's own
  // download gave none.
  void releaseHeld(const std::string& why);
  // Whether an abort for the cause is news (abortedUpdate), and the line that says it: WARN when
  // it is, DEBUG when it is not.
  bool newCause(const std::string& cause);
  void sayAborting(bool news);
  // The install step's ending without a commit, for a cause that is news or not: the line, the
  // verdict and the finalize step.
  std::optional<TaskQueue> notInstalled(bool news);
  // Before the programs keep their new executables: every agent of theirs is stopped, and those
  // that ran waited for (at most kStopWait), so that no old release runs beside a new one; the
  // completion step starts them on the new release (Windows: their backups are free by then).
  void stopOldReleases(const program::UpdateRecord& record);

  // Raised by the supervisor's stop request: the main loop's waits below end with it.
  const core::Latch stopped_;
  updateControllerOpts opts_;
  std::atomic<int> mismatchCount_{0};
  // One value per UpdateRequired call: the check group.
  core::Chan<bool> checkCh_;
  // Written by the download-phase thread before it sends a task; read by finalize after it.
  std::vector<core::Chan<subscriberList>> releaseChs_;
  std::vector<std::string> releaseNames_;
  core::Chan<core::Error> retrieveResultsCh_;
  core::Chan<core::Error> installResultsCh_;
  core::Latch installCh_;
  core::Latch commitCh_;
  core::Latch abortCh_;
  // Guards okToInstall_ and the raise of installCh_ (the download-phase thread and abort race).
  std::mutex decideMu_;
  bool okToInstall_ = false;
  // Written by install before commitCh_ is raised.
  bool okToCommit_ = false;
  // The update record was written (by install), and its commit (main loop only).
  bool recorded_ = false;
  bool committed_ = false;
  // The programs that need an update, in the order they said so, and the download errors by
  // program. Guarded by noteMu_.
  std::mutex noteMu_;
  std::vector<std::string> required_;
  std::map<std::string, core::Error> downloadErrs_;
  // The installs that succeeded so far (the programs' threads).
  std::atomic<int> installedCount_{0};
  // The instances made by this poll that wait for their listed release before they start
  // (guarded by decideMu_).
  std::vector<std::shared_ptr<instance::Instance>> held_;
};

}  // namespace ks::supervisor
