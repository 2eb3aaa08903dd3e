// The instance record and its manager.
#include "supervisor/instance/instance.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/clock.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "log/log.h"
#include "provider/file/file.h"
#include "provider/ps/process.h"
#include "supervisor/instance/backoff.h"
#include "supervisor/instance/failures.h"
#include "supervisor/instance/hooks.h"
#include "supervisor/instance/launch_args.h"
#include "supervisor/instance/turns.h"
#include "supervisor/program/launch.h"
#include "tethra/context.h"

namespace ks::supervisor::instance {

namespace file = provider::file;

std::array<core::Duration, 10> restartBackoff{
    std::chrono::milliseconds(100), std::chrono::milliseconds(250), std::chrono::milliseconds(500),
    std::chrono::seconds(1),        std::chrono::seconds(2),        std::chrono::seconds(4),
    std::chrono::seconds(10),       std::chrono::seconds(30),       std::chrono::seconds(60),
    std::chrono::seconds(180)};

core::Hook<std::string(uint64_t, const std::string&, const std::string&, const std::string&)> SendEventFunc(
    [](uint64_t host, const std::string& type, const std::string& level, const std::string& text) {
      log::Warnf("event %q (%s) for host %d not sent: %s", type, level, host, text);
      return std::string();
    });

core::Hook<std::string()> DefaultConfigFiles([] {
  return std::string("/etc/kestrine/ks-steward.conf,/etc/kestrine/global.conf");
});

namespace {

const core::Error errUnmanaged = core::Error::Sentinel("unmanaged");

// Where an instance's manager stands. A manager exists from a Manage until it has finished
// (kIdle); while it waits (for a lock file that another open holds, a pause, its program's first
// release, its start's turn, its agent's end) it holds no thread: a timer, the end waiter or a call
// of the instance (Unmanage, Kill, ProgramUpdated) moves it on.
enum class stage {
  kIdle,       // no manager
  kStep,       // a step is posted or runs
  kLockWait,   // the lock file is held by another open: tried again every kLockAttempt
  kPause,      // a pause: after a lock error (no lock file held), or before a start (held)
  kNoRelease,  // a start found no release installed: waits for one (no lock file held)
  kQueued,     // the start waits for its turn in its program's lane (lock file held)
  kStarting,   // the start runs (lock file held)
  kRunning,    // the agent runs and its end is watched (lock file held)
};

// The timers of a wait: the one of a pause (and of a lock attempt), and the lock file's path check.
enum timerKind { kWaitTimer, kPathTimer, kTimerKinds };

class instance final : public Instance, public std::enable_shared_from_this<instance> {
 public:
  instance(std::string name, uint64_t host, std::shared_ptr<program::Program> prg,
           std::shared_ptr<process::Process> proc, std::shared_ptr<const Config> cfg, bool osAgent)
      : name_(std::move(name)),
        host_(host),
        osAgent_(osAgent),
        infoPrefix_(core::Sprintf("[%s] pid[%d] %s(%d): ", "INFO", provider::ps::Getpid(), name_, host_)),
        debugPrefix_(core::Sprintf("[%s] pid[%d] %s(%d): ", "DEBUG", provider::ps::Getpid(), name_, host_)),
        cfg_(std::move(cfg)),
        prg_(std::move(prg)),
        proc_(std::move(proc)) {}

  uint64_t HostID() const override { return host_; }
  std::string Name() const override { return name_; }

  bool Managed() override {
    std::lock_guard<std::mutex> lock(manageMux_);
    return managed_;
  }

  core::Result<int> Pid() override {
    std::lock_guard<std::mutex> lock(manageMux_);
    if (managed_ && proc_) return {proc_->Pid(), {}};
    return {0, errUnmanaged};
  }

  void Manage() override {
    std::lock_guard<std::mutex> lock(manageMux_);
    managed_ = true;
    killed_ = false;
    if (restartPending_) {
      log::Debugf("restart requested for %s(%d)", name_, host_);
      if (proc_) {
        restartAsked_ = true;
        proc_->Kill();
      }
      restartPending_ = false;
    }
    if (stage_ == stage::kIdle) {
      debugf("instance manager started");
      quickRestarts_ = 0;
      post();
    }
  }

  void Unmanage() override {
    std::lock_guard<std::mutex> lock(manageMux_);
    managed_ = false;
    // A start waiting for its turn checks once it has it.
    wake(false);
  }

  void Restart() override {
    // Noted before the lock is taken: a start that the manager began after this moment already
    // runs what the request asked for.
    const core::SteadyTime asked = core::Steady();
    std::lock_guard<std::mutex> lock(manageMux_);
    if (!proc_ && !starting_) return;
    if (managed_) {
      if (lastStart_ && asked < *lastStart_) {
        log::Debugf("restart request for %s(%d) already honored", name_, host_);
        return;
      }
      log::Debugf("restart requested for %s(%d)", name_, host_);
      if (starting_) {
        // The agent being started may be the one the request is about: killed once it runs.
        restartAfterStart_ = true;
      } else {
        restartAsked_ = true;
        proc_->Kill();
      }
      return;
    }
    restartPending_ = true;
    log::Debugf("restart scheduled for %s(%d)", name_, host_);
  }

  // A committed update of the program: a running agent, or one being started, is restarted into
  // it (as Restart does); one between two starts (pausing after a quick end, or waiting for its
  // program's first install) is started at once, its count of quick restarts begun anew. That
  // start reads the record after the commit, so it is not restarted again; nor is a start that
  // waits for its turn.
  void ProgramUpdated() override {
    {
      std::lock_guard<std::mutex> lock(manageMux_);
      if (managed_ && !proc_ && !starting_) {
        releaseArrived_ = true;
        wake(false);
        return;
      }
    }
    Restart();
  }

  void CallOff() override {
    std::lock_guard<std::mutex> lock(manageMux_);
    managed_ = false;
    killed_ = true;
    if (starting_) startCtx_->Cancel();
    wake(true);
  }

  std::optional<process::DeathSignal> Kill() override {
    std::unique_lock<std::mutex> lock(manageMux_);
    managed_ = false;
    killed_ = true;
    if (starting_) {
      // The start (and a repair download in it) is called off; whatever it started is killed, and
      // the signal raised once that agent is gone.
      log::Printf("stop requested for %s(%d)", name_, host_);
      startCtx_->Cancel();
      return startDone_;
    }
    if (proc_) {
      log::Printf("stop requested for %s(%d)", name_, host_);
      return proc_->Kill();
    }
    wake(true);
    // Nothing runs: the lock file goes now unless a manager still holds it (it removes it then).
    if (stage_ == stage::kIdle) {
      lock.unlock();
      removeLockfileIfFree();
    }
    return std::nullopt;
  }

 private:
  template <class... A>
  void logf(std::string_view format, const A&... a) const {
    if (log::CurrentLevel.load(std::memory_order_relaxed) < log::kInfo) return;
    log::OutputLogger.load(std::memory_order_acquire)->Output(infoPrefix_ + core::Sprintf(format, a...));
  }
  template <class... A>
  void debugf(std::string_view format, const A&... a) const {
    if (log::CurrentLevel.load(std::memory_order_relaxed) < log::kDebug) return;
    log::OutputLogger.load(std::memory_order_acquire)->Output(debugPrefix_ + core::Sprintf(format, a...));
  }

  // A failure of a start or of the lock file: said once while it lasts, and through the summary
  // of failures when many instances meet it at once (failures.h); at the debug level otherwise.
  // With manageMux_ held.
  void sayFailure(const std::string& line) {
    if (line != failureSaid_) {
      failureSaid_ = line;
      if (NoteFailure(line)) {
        logf("%s", line);
        return;
      }
    }
    debugf("%s", line);
  }

  // The pause after the failures-th failure in a row to open or lock the lock file: the restart
  // back-off's, from kLockRetry to kLockRetryMost, so that a lock directory that comes right is seen
  // within seconds.
  static core::Duration lockPause(int failures) {
    return std::clamp(restartBackoff[static_cast<size_t>(std::min(failures, 9))], kLockRetry, kLockRetryMost);
  }

  std::string lockfileName() const {
    return file::JoinPath(cfg_->LockDir(), core::Sprintf("%s_%d", name_, host_));
  }

  // Called while the lock file is awaited when its path stops naming the file awaited.
  core::Error lockfileChanged() {
    std::lock_guard<std::mutex> lock(manageMux_);
    if (!managed_) return errUnmanaged;
    if (proc_) proc_->Kill();
    return {};
  }

  // --- waits -----------------------------------------------------------------------------------

  // The manager's next step, on a turn thread. With manageMux_ held.
  void post() {
    stage_ = stage::kStep;
    PostTurn([self = shared_from_this()] { self->step(); });
  }

  // Ends the wait the manager is in, so that its next step runs now (and sees what changed). A
  // start that waits for its turn is dropped from its lane only when calls is set (a removal or a
  // stop, whose lock file goes now rather than once the lane is free). With manageMux_ held.
  void wake(bool calls) {
    if (!waiting() && !(calls && stage_ == stage::kQueued)) return;  // a step is coming or runs, or an end brings one
    ++gen_;
    cancelTimer(kWaitTimer);
    cancelTimer(kPathTimer);
    post();
  }

  // Whether the manager waits for one of its timers. With manageMux_ held.
  bool waiting() const {
    return stage_ == stage::kLockWait || stage_ == stage::kPause || stage_ == stage::kNoRelease;
  }

  // Has fired called once d has passed on clock, unless the timer is cancelled first. With
  // manageMux_ held.
  void arm(timerKind kind, core::Clock& clock, core::Duration d) {
    cancelTimer(kind);
    const uint64_t token = ++timerSeq_;
    const uint64_t id = clock.Schedule(d, [self = shared_from_this(), kind, token] { self->fired(kind, token); });
    timers_[kind] = timer{&clock, id, token};
  }

  void fired(timerKind kind, uint64_t token) {
    std::lock_guard<std::mutex> lock(manageMux_);
    if (!timers_[kind] || timers_[kind]->token != token) return;
    timers_[kind].reset();
    if (kind == kPathTimer) pathDue_ = true;
    if (!waiting()) return;
    cancelTimer(kWaitTimer);
    post();
  }

  // With manageMux_ held.
  void cancelTimer(timerKind kind) {
    if (timers_[kind]) timers_[kind]->clock->Cancel(timers_[kind]->id);
    timers_[kind].reset();
  }

  // Waits in stage s for d on clock (a pause, the next lock attempt). With manageMux_ held.
  void waitFor(stage s, core::Clock& clock, core::Duration d) {
    if (d <= core::Duration::zero()) return post();
    stage_ = s;
    arm(kWaitTimer, clock, d);
  }

  // The manager has finished: nothing is held or awaited. With manageMux_ held.
  void finish() {
    ++gen_;
    cancelTimer(kWaitTimer);
    cancelTimer(kPathTimer);
    if (lockWait_) lockWait_->f->Close();
    lockWait_.reset();
    pathDue_ = false;
    pauseUntil_.reset();
    awaitingRelease_ = false;
    stage_ = stage::kIdle;
    debugf("instance manager finished");
  }

  // --- the lock file ---------------------------------------------------------------------------

  // The lock file being awaited: open, its identity, and whether its path was seen to change.
  struct lockWait {
    std::shared_ptr<file::File> f;
    file::FileInfo info;
    bool announced = false;
    bool changed = false;
  };

  enum class lockResult { kGranted, kHeld, kChanged, kError };

  // One attempt at the lock file, without manageMux_ (steps run one at a time: lockWait_ is
  // theirs): opened the first time, locked when no other open holds it. With a LockPollInterval,
  // checkPath (the path check's time has come) compares what the path names with the file
  // awaited, and lockfileChanged is called once when it no longer names it. Once granted, a path
  // that no longer names the locked file (replaced while awaited, or removed by the manager of an
  // instance that was removed) gives kChanged, the file closed.
  lockResult attemptLock(bool checkPath, std::shared_ptr<file::File>* granted, core::Error* err) {
    const std::string path = lockfileName();
    if (!lockWait_) {
      auto [f, oerr] = file::OpenLockfile(path);
      if (oerr) {
        *err = oerr;
        return lockResult::kError;
      }
      auto [info, serr] = f->Stat();
      if (!serr && cfg_->LockPollInterval() != 0 && !info.IsRegular()) serr = file::ErrNotRegular;
      if (serr) {
        f->Close();
        *err = serr;
        return lockResult::kError;
      }
      lockWait_ = lockWait{f, info};
    }
    lockWait& w = *lockWait_;
    auto namesFile = [&] {
      auto [now, nerr] = file::StatName(path);
      return !nerr && now.id == w.info.id;
    };
    if (checkPath && !w.changed && !namesFile()) {
      lockfileChanged();
      w.changed = true;
    }
    if (w.f->TryLock()) {
      if (!w.announced) {
        logf("waiting for lock file %s, held by another process", path);
        w.announced = true;
      }
      return lockResult::kHeld;
    }
    const lockWait done = std::move(w);
    lockWait_.reset();
    if (done.changed || !namesFile()) {
      done.f->Close();
      return lockResult::kChanged;
    }
    *granted = done.f;
    return lockResult::kGranted;
  }

  // Lets go of the lock file the manager holds; an instance that was removed (killed) takes its
  // lock file with it, its agent having ended. With manageMux_ held.
  void releaseLockfile() {
    if (!lockfile_) return;
    const std::shared_ptr<file::File> f = std::move(lockfile_);
    lockfile_.reset();
    if (killed_ && !file::RemoveFile(lockfileName())) {
      f->Close();
      return;
    }
    f->Close();
    // Windows: an open file cannot be removed; closed, it can unless another open has it.
    if (killed_) file::RemoveFile(lockfileName());
  }

  // Removes the lock file of a removed instance that has no manager, when nobody holds it.
  void removeLockfileIfFree() {
    const std::string path = lockfileName();
    if (!file::StatName(path).err.Is(file::ErrNotExist)) {
      auto [f, err] = file::OpenLockfile(path);
      if (err) return;
      if (f->TryLock()) {
        f->Close();
        return;
      }
      if (!file::RemoveFile(path)) {
        f->Close();
        return;
      }
      f->Close();
      file::RemoveFile(path);
    }
  }

  // --- the start -------------------------------------------------------------------------------

  // The agent's standard error: its log file opened for appending, made when missing (its
  // directory is not made). None when it cannot be opened: the start goes on with the null device.
  std::shared_ptr<file::File> stderrFile() const {
    const std::string path = AgentLogFile(cfg_->LogDir(), name_, host_, osAgent_);
    // In a private log directory only, never through a link, and only into a regular file (a
    // named pipe there is not waited on).
    auto [f, err] = file::OpenFile(path, file::kOWronly | file::kOCreate | file::kOAppend | file::kONoFollow | file::kONonblock,
                                   0600, 0700);
    if (err) {
      debugf("standard error not kept: %s", err);
      return nullptr;
    }
    if (auto [info, serr] = f->Stat(); serr || !info.IsRegular()) {
      f->Close();
      debugf("standard error not kept: %s is not a regular file", path);
      return nullptr;
    }
    return f;
  }

  // The lock file stays with the manager; the child gets its log file as standard error only.
  core::Result<std::shared_ptr<process::Process>> run(const std::shared_ptr<file::File>&) {
    std::shared_ptr<file::File> errFile = stderrFile();
    auto started = prg_->Run(agentArgs(*cfg_, DefaultConfigFiles(), name_, host_), agentEnv(*cfg_), errFile);
    if (errFile) errFile->Close();
    return started;
  }

  // --- the manager's steps ---------------------------------------------------------------------

  // The manager's steps from where it stands, on a turn thread, until it must wait: it takes the
  // lock file (waiting while another open holds it), collects the end of the agent before, pauses
  // after a quick end or a failed start, and hands the start to its program's lane.
  void step() {
    std::unique_lock<std::mutex> lk(manageMux_);
    int& n = quickRestarts_;
    if (awaitingRelease_) {
      // A start found no release installed: nothing is tried again until the program has one (its
      // install committed, or its record reads an installed file). Sum never waits for a start.
      if (!managed_) return finish();
      if (!releaseArrived_) {
        lk.unlock();
        const bool installed = !prg_->Sum().empty();
        lk.lock();
        if (!managed_) return finish();
        if (!installed && !releaseArrived_) return waitFor(stage::kNoRelease, core::CurrentClock(), kBackoffStep);
      }
      awaitingRelease_ = false;
    }
    for (;;) {
      if (!lockfile_) {
        const bool checkPath = pathDue_;
        pathDue_ = false;
        std::shared_ptr<file::File> granted;
        core::Error lerr;
        lk.unlock();
        const lockResult got = attemptLock(checkPath, &granted, &lerr);
        lk.lock();
        if (got != lockResult::kHeld) {
          cancelTimer(kPathTimer);
          pathDue_ = false;
        }
        if (got == lockResult::kChanged) {
          logf("lock file change detected");
          continue;
        }
        if (got == lockResult::kGranted) {
          lockfile_ = granted;
          lockFailures_ = 0;
          lockErrorSaid_.clear();
        } else if (!managed_) {
          return finish();
        } else if (got == lockResult::kHeld) {
          // Tried again in real time; the path is checked at its own interval.
          waitFor(stage::kLockWait, core::SystemClock(), kLockAttempt);
          const uint64_t interval = cfg_->LockPollInterval();
          if (interval != 0 && !lockWait_->changed && !timers_[kPathTimer]) {
            arm(kPathTimer, core::CurrentClock(), std::chrono::milliseconds(interval));
          }
          return;
        } else {
          // A failure that lasts (a lock directory that cannot be written, no descriptor free) is
          // said once, with its back-off, and again only when it changes.
          const core::Duration pause = lockPause(lockFailures_++);
          if (lerr.message() != lockErrorSaid_) {
            lockErrorSaid_ = lerr.message();
            sayFailure(core::Sprintf("error waiting on lock: %s; trying again in %s, then less often while it lasts",
                                     lerr, core::FormatDuration(pause)));
          }
          return waitFor(stage::kPause, core::CurrentClock(), pause);
        }
      }
      if (!managed_) {
        releaseLockfile();
        return finish();
      }
      if (pauseUntil_) {
        // Back from a pause before a start: its end, or a new release that cut it short.
        if (releaseArrived_) {
          releaseArrived_ = false;
          n = 0;
        } else if (core::Steady() < *pauseUntil_) {
          return waitFor(stage::kPause, core::CurrentClock(), *pauseUntil_ - core::Steady());
        } else {
          ++n;
        }
        pauseUntil_.reset();
        return queueStart();
      }

      std::string status = "unknown";
      // An end the supervisor asked for (a restart) is no quick exit of the agent's own.
      const bool asked = restartAsked_;
      restartAsked_ = false;
      if (proc_) {
        const std::shared_ptr<process::Process> ended = proc_;
        if (ended->IsAlive()) {
          // An agent left running (the instance unmanaged, then managed again): killed, and its end
          // collected once it comes.
          ended->Kill();
          restartAsked_ = asked;
          if (watchEnd(ended)) return;
          stage_ = stage::kStep;
          lk.unlock();
          ended->Kill().Wait();
          lk.lock();
        }
        lk.unlock();
        auto [state, werr] = ended->Wait();
        lk.lock();
        if (!werr && state) status = state->String();
        logf("process %d has finished: %s", ended->Pid(), status);
        proc_.reset();
        if (!managed_) {
          releaseLockfile();
          return finish();
        }
      }

      // A start that could not be tried (no release installed, or called off) gives these back.
      prevStart_ = lastStart_;
      prevCount_ = n;
      if (releaseArrived_) {
        releaseArrived_ = false;
        n = 0;
      } else if (asked || !lastStart_ || core::Steady() - *lastStart_ >= kQuickRun) {
        if (!asked) n = 0;
      } else {
        if (n > 0 && n % 10 == 0) {
          SendEventFunc(host_, "Restart Loop", "warn", name_ + " repeatedly exited on its own: " + status);
        }
        // A start that failed is tried again after a second at least, whatever the count.
        core::Duration pause = restartBackoff[static_cast<size_t>(std::min(n, 9))];
        if (failedStart_) pause = std::max(pause, kLockRetry);
        // Unmanage and Kill end it at once, and a new release of the program (ProgramUpdated)
        // cuts it short.
        pauseUntil_ = core::Steady() + pause;
        return waitFor(stage::kPause, core::CurrentClock(), pause);
      }
      return queueStart();
    }
  }

  // Hands the start to the program's lane (with the lock file held). With manageMux_ held.
  void queueStart() {
    stage_ = stage::kQueued;
    const uint64_t g = ++gen_;
    PostTurn([self = shared_from_this(), g] { self->start(g); }, prg_.get());
  }

  // The start, in the program's lane: the executable's check and a repair download included, it
  // runs without the instance lock, under a cancel signal of its own (Kill calls it off at once).
  void start(uint64_t g) {
    std::unique_lock<std::mutex> lk(manageMux_);
    if (g != gen_ || stage_ != stage::kQueued) return;  // called off while it waited: a step took over
    if (!managed_) {
      releaseLockfile();
      return finish();
    }
    stage_ = stage::kStarting;
    lastStart_ = core::Steady();
    starting_ = true;
    restartAfterStart_ = false;
    startCtx_ = tethra::Context::New();
    startDone_ = core::Latch();
    const tethra::ContextPtr ctx = startCtx_;
    const core::Latch done = startDone_;
    const std::shared_ptr<file::File> lockfile = lockfile_;
    lk.unlock();
    core::Result<std::shared_ptr<process::Process>> started;
    {
      tethra::CancelScope scope(ctx);
      started = run(lockfile);
    }
    lk.lock();
    starting_ = false;
    startCtx_.reset();
    auto [p, serr] = started;
    if (serr || !p) {
      proc_.reset();
      // Called off (CallOff, Kill): the stop was said and nothing started.
      const bool calledOff = ctx->Done();
      if (calledOff) {
        debugf("start called off: %s", serr);
      } else {
        sayFailure(core::Sprintf("error starting process: %s", serr));
      }
      done.Close();
      if (!managed_) {
        releaseLockfile();
        return finish();
      }
      // Managed again since (an update's restart): a start called off is started anew, as if it
      // had not been tried.
      const bool missing = serr.Is(program::errMissingRelease);
      if (missing || calledOff) {
        lastStart_ = prevStart_;
        quickRestarts_ = prevCount_;
      } else {
        failedStart_ = true;
      }
      const std::shared_ptr<file::File> f = std::move(lockfile_);
      lockfile_.reset();
      f->Close();
      awaitingRelease_ = missing;
      return post();
    }
    proc_ = p;
    releaseArrived_ = false;
    failedStart_ = false;
    failureSaid_.clear();
    logf("started new process %d", p->Pid());
    if (killed_) {
      // Removed while it started: the signal Kill handed out is raised once this agent is gone.
      p->Kill();
      pendingDone_ = done;
    } else {
      if (restartAfterStart_) {
        restartAsked_ = true;
        p->Kill();
      }
      done.Close();
    }
    if (watchEnd(p)) return;
    // Its end cannot be watched: looked for every second instead.
    stage_ = stage::kRunning;
    pollEnd(p, gen_);
  }

  // Has the step run once p has ended (stage kRunning, the lock file held); false when p cannot
  // be watched. With manageMux_ held.
  bool watchEnd(const std::shared_ptr<process::Process>& p) {
    stage_ = stage::kRunning;
    const uint64_t g = ++gen_;
    auto self = shared_from_this();
    return !p->OnEnd([self, p, g] { PostTurn([self, p, g] { self->ended(p, g); }); });
  }

  void pollEnd(const std::shared_ptr<process::Process>& p, uint64_t g) {
    core::SystemClock().Schedule(std::chrono::seconds(1), [self = shared_from_this(), p, g] {
      if (p->IsAlive()) return self->pollEnd(p, g);
      PostTurn([self, p, g] { self->ended(p, g); });
    });
  }

  // The agent the manager watched has ended: its end is collected, the lock file let go of, and
  // the manager goes on.
  void ended(const std::shared_ptr<process::Process>& p, uint64_t g) {
    p->Wait();
    std::unique_lock<std::mutex> lk(manageMux_);
    if (g != gen_ || stage_ != stage::kRunning) return;
    if (pendingDone_) pendingDone_->Close();
    pendingDone_.reset();
    const std::shared_ptr<file::File> f = std::move(lockfile_);
    lockfile_.reset();
    if (f) f->Close();
    stage_ = stage::kStep;
    lk.unlock();
    step();
  }

  const std::string name_;
  const uint64_t host_;
  const bool osAgent_;
  const std::string infoPrefix_;
  const std::string debugPrefix_;
  const std::shared_ptr<const Config> cfg_;
  const std::shared_ptr<program::Program> prg_;

  // Everything below is guarded by manageMux_, but lockWait_ (the steps', one at a time).
  std::mutex manageMux_;
  std::shared_ptr<process::Process> proc_;
  bool managed_ = false;
  stage stage_ = stage::kIdle;
  // Raised whenever the manager moves on from a start's turn or an agent's end: a turn or an end
  // of an earlier wait finds it moved on and does nothing.
  uint64_t gen_ = 0;
  // The armed timers; a call of one that was cancelled meanwhile finds another token, or none.
  struct timer {
    core::Clock* clock;
    uint64_t id;
    uint64_t token;
  };
  std::array<std::optional<timer>, kTimerKinds> timers_;
  uint64_t timerSeq_ = 0;
  // The path check's time has come while the lock file is awaited.
  bool pathDue_ = false;
  std::optional<lockWait> lockWait_;
  // The lock file while held (from its grant to the agent's end, or its start's failure).
  std::shared_ptr<file::File> lockfile_;
  // Failures in a row to open or lock the lock file, and the text of the last one said.
  int lockFailures_ = 0;
  std::string lockErrorSaid_;
  // The last failure said (failures.h), until a start works.
  std::string failureSaid_;
  // Steady time of the last start (or attempt); none before the first.
  std::optional<core::SteadyTime> lastStart_;
  // The manager's count of quick restarts in a row, and what the back-off's decision found before
  // it (given back when the start could not be tried).
  int quickRestarts_ = 0;
  std::optional<core::SteadyTime> prevStart_;
  int prevCount_ = 0;
  // The end of a pause before a start, while it lasts.
  std::optional<core::SteadyTime> pauseUntil_;
  // The last start failed: the next one comes after a second at least.
  bool failedStart_ = false;
  // A start found no release installed: the next step waits for one.
  bool awaitingRelease_ = false;
  bool restartPending_ = false;
  // Kill was called (and no Manage since): the instance is being removed.
  bool killed_ = false;
  // The end of proc_ was asked for by a restart.
  bool restartAsked_ = false;
  // A start runs without the lock: its cancel signal, and the signal a Kill meanwhile returns
  // (raised when the start has ended and what it started is gone: pendingDone_ until then).
  bool starting_ = false;
  bool restartAfterStart_ = false;
  tethra::ContextPtr startCtx_;
  core::Latch startDone_;
  std::optional<core::Latch> pendingDone_;
  // A committed update reached the instance while no agent ran: the next start comes at once,
  // without a pause, and the count of quick restarts begins anew.
  bool releaseArrived_ = false;
};

std::shared_ptr<Instance> newInstance(const std::string& agent, uint64_t host, std::shared_ptr<program::Program> prg,
                                      std::shared_ptr<process::Process> proc, std::shared_ptr<const Config> cfg,
                                      bool osAgent) {
  return std::make_shared<instance>(agent, host, std::move(prg), std::move(proc), std::move(cfg), osAgent);
}

}  // namespace

std::string AgentLogFile(const std::string& dir, const std::string& agent, uint64_t host, bool osAgent) {
  const std::string name = osAgent ? agent + ".log" : core::Sprintf("%s_%d.log", agent, host);
  return file::JoinPath(dir, name);
}

core::Hook<std::shared_ptr<Instance>(const std::string&, uint64_t, std::shared_ptr<program::Program>,
                                     std::shared_ptr<process::Process>, std::shared_ptr<const Config>, bool)>
    NewInstance(newInstance);

}  // namespace ks::supervisor::instance
