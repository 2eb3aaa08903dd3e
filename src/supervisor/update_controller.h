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
#include <vector>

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
};

using subscriberList = std::vector<std::shared_ptr<program::UpdateSubscriber>>;

// How long the install and finalize steps (on the main loop) wait for the programs' threads
// (60 s), and the download phase for the programs' reports, a download included (the download's
// own time-out and a minute). Changed only by tests, while no update runs.
extern core::Duration chainWait;
extern core::Duration downloadPhaseWait;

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

  // The number of programs whose release differs (after the check phase).
  int mismatches() const { return mismatchCount_.load(); }

 private:
  void downloadPhase(TaskQueue next);
  void runProgram(const std::shared_ptr<program::Program>& prg, const program::Spec& spec,
                  core::Chan<subscriberList> release);
  // Raises installCh with the verdict unless it was raised already; whether this call raised it.
  bool decideInstall(bool ok);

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
};

}  // namespace ks::supervisor
