// The instance record and its manager.
#include "supervisor/instance/instance.h"

#include <algorithm>
#include <mutex>

#include "core/clock.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "log/log.h"
#include "provider/file/file.h"
#include "provider/ps/process.h"
#include "supervisor/instance/backoff.h"
#include "supervisor/instance/hooks.h"
#include "supervisor/instance/launch_args.h"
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
        proc_(std::move(proc)),
        prg_(std::move(prg)) {}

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
    // A manager the system could not start is tried again by the first Manage (poll) after its
    // back-off.
    if (!managerRunning_ && !(threadRetry_ && core::Steady() < *threadRetry_)) {
      if (core::Error err = core::TrySpawnDetached([self = shared_from_this()] { self->manage(); })) {
        threadRefused(core::Sprintf("instance manager not started: %s", err));
      } else {
        managerRunning_ = true;
        threadRetry_.reset();
        threadRefusals_ = 0;
      }
    }
  }

  void Unmanage() override {
    std::lock_guard<std::mutex> lock(manageMux_);
    managed_ = false;
    wake_.TrySend(true);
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
  // start reads the record after the commit, so it is not restarted again.
  void ProgramUpdated() override {
    {
      std::lock_guard<std::mutex> lock(manageMux_);
      if (managed_ && !proc_ && !starting_) {
        releaseArrived_ = true;
        wake_.TrySend(true);
        return;
      }
    }
    Restart();
  }

  void CallOff() override {
    std::lock_guard<std::mutex> lock(manageMux_);
    managed_ = false;
    killed_ = true;
    wake_.TrySend(true);
    if (starting_) startCtx_->Cancel();
  }

  std::optional<process::DeathSignal> Kill() override {
    std::unique_lock<std::mutex> lock(manageMux_);
    managed_ = false;
    killed_ = true;
    wake_.TrySend(true);
    if (starting_) {
      // The start (and a repair download in it) is called off; whatever it started is killed by
      // the manager, which raises the signal once that agent is gone.
      log::Printf("stop requested for %s(%d)", name_, host_);
      startCtx_->Cancel();
      return startDone_;
    }
    if (proc_) {
      log::Printf("stop requested for %s(%d)", name_, host_);
      return proc_->Kill();
    }
    // Nothing runs: the lock file goes now unless a manager still holds it (it removes it then).
    if (!managerRunning_) {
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

  // The pause after the failures-th failure in a row of something a start needs from the system
  // (a thread, the lock file): the restart back-off's, never shorter than kLockRetry.
  static core::Duration failurePause(int failures) {
    return std::max(kLockRetry, restartBackoff[static_cast<size_t>(std::min(failures, 9))]);
  }

  // A thread the system refused the manager (to start it, or to resume it at its agent's end):
  // one line with the back-off, after which the next Manage tries again. With manageMux_ held.
  void threadRefused(const std::string& what) {
    const core::Duration pause = failurePause(threadRefusals_++);
    threadRetry_ = core::Steady() + pause;
    logf("%s; trying again in %s", what, core::FormatDuration(pause));
  }

  std::string lockfileName() const {
    return file::JoinPath(cfg_->LockDir(), core::Sprintf("%s_%d", name_, host_));
  }

  // Called by the lock wait when the lock file's path stops naming the file awaited.
  core::Error lockfileChanged() {
    std::lock_guard<std::mutex> lock(manageMux_);
    if (!managed_) return errUnmanaged;
    if (proc_) proc_->Kill();
    return {};
  }

  bool managed() {
    std::lock_guard<std::mutex> lock(manageMux_);
    return managed_;
  }

  // Takes the lock file. While another open holds it, the lock is tried again every
  // kLockAttempt; the wait ends with errUnmanaged as soon as the instance is unmanaged (Unmanage
  // and Kill wake it). With a LockPollInterval, the path is checked at that interval while
  // waiting: when it stops naming the file awaited, lockfileChanged is called once. Once granted,
  // a path that no longer names the locked file (replaced while awaited, or removed by the
  // manager of an instance that was removed) gives ErrFileChanged, the file closed.
  core::Result<std::shared_ptr<file::File>> lock() {
    const std::string path = lockfileName();
    auto [f, err] = file::OpenLockfile(path);
    if (err) return {nullptr, err};
    auto [info, serr] = f->Stat();
    if (serr) {
      f->Close();
      return {nullptr, serr};
    }
    const uint64_t interval = cfg_->LockPollInterval();
    if (interval != 0 && !info.IsRegular()) {
      f->Close();
      return {nullptr, file::ErrNotRegular};
    }
    auto namesFile = [&] {
      auto [now, nerr] = file::StatName(path);
      return !nerr && now.id == info.id;
    };
    bool announced = false;
    bool changed = false;
    core::Chan<core::Time> pathTick = interval == 0 ? core::Chan<core::Time>::Nil()
                                                    : core::After(std::chrono::milliseconds(interval));
    wake_.TryRecv();
    for (;;) {
      if (!f->TryLock()) break;
      if (!managed()) {
        f->Close();
        return {nullptr, errUnmanaged};
      }
      if (!announced) {
        logf("waiting for lock file %s, held by another process", path);
        announced = true;
      }
      if (core::SelectUntil(std::chrono::steady_clock::now() + kLockAttempt, core::RecvCase(wake_),
                            core::RecvCase(pathTick)) == 1) {
        if (!changed && !namesFile()) {
          lockfileChanged();
          changed = true;
        }
        pathTick = changed ? core::Chan<core::Time>::Nil() : core::After(std::chrono::milliseconds(interval));
      }
    }
    if (changed || !namesFile()) {
      f->Close();
      return {nullptr, file::ErrFileChanged};
    }
    return {f, {}};
  }

  // Lets go of a lock file the manager holds; an instance that was removed (killed) takes its
  // lock file with it, its agent having ended.
  void releaseLockfile(const std::shared_ptr<file::File>& lockfile, bool removed) {
    if (removed && !file::RemoveFile(lockfileName())) {
      lockfile->Close();
      return;
    }
    lockfile->Close();
    // Windows: an open file cannot be removed; closed, it can unless another open has it.
    if (removed) file::RemoveFile(lockfileName());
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
      releaseLockfile(f, true);
    }
  }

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

  // The manager, started by Manage on a thread of its own. It holds a thread only while the
  // instance changes state (the lock file awaited, a back-off, a start): once the agent runs, the
  // host layer's end waiter watches it, and its end continues the manager on a new thread
  // (resume).
  void manage() {
    debugf("instance manager started");
    quickRestarts_ = 0;
    loop();
  }

  // The agent that loop started has ended: its end is collected, the lock file let go of, and the
  // manager goes on.
  void resume(const std::shared_ptr<process::Process>& p, const std::shared_ptr<file::File>& lockfile) {
    p->Wait();
    lockfile->Close();
    loop();
  }

  // Has resume run on a thread of its own once p has ended; false when p cannot be watched. When
  // that thread cannot start, the manager ends there: the lock file is let go of and the next
  // Manage (the next poll) starts a manager that collects p's end and starts the agent again.
  bool resumeAtEnd(const std::shared_ptr<process::Process>& p, const std::shared_ptr<file::File>& lockfile) {
    auto self = shared_from_this();
    return !p->OnEnd([self, p, lockfile] {
      core::Error err = core::TrySpawnDetached([self, p, lockfile] { self->resume(p, lockfile); });
      if (!err) return;
      lockfile->Close();
      std::lock_guard<std::mutex> lock(self->manageMux_);
      self->threadRefused(core::Sprintf("process %d has ended; instance manager not resumed: %s", p->Pid(), err));
      self->managerRunning_ = false;
    });
  }

  // The manager's steps from taking the lock file on. Returns with the agent running and its end
  // watched, or once the instance is left unmanaged (the manager then has finished).
  void loop() {
    int& n = quickRestarts_;
    std::unique_lock<std::mutex> lk(manageMux_, std::defer_lock);
    // Failures in a row to open or lock the lock file, and the text of the last one said: a
    // failure that lasts (a lock directory that cannot be written, no descriptor free) is said
    // once, with its back-off, and again only when it changes.
    int lockFailures = 0;
    std::string lockErrorSaid;
    for (;;) {
      auto [lockfile, lerr] = lock();
      if (lerr) {
        core::Duration pause{0};
        if (lerr.Is(file::ErrFileChanged)) {
          logf("lock file change detected");
        } else if (!lerr.Is(errUnmanaged)) {
          pause = failurePause(lockFailures++);
          if (lerr.message() != lockErrorSaid) {
            lockErrorSaid = lerr.message();
            logf("error waiting on lock: %s; trying again in %s, then less often while it lasts", lerr,
                 core::FormatDuration(pause));
          }
        }
        lk.lock();
        if (!managed_) break;
        lk.unlock();
        // Unmanage and Kill end the pause at once.
        if (pause > core::Duration::zero()) core::Select(core::RecvCase(core::After(pause)), core::RecvCase(wake_));
        continue;
      }
      lockFailures = 0;
      lockErrorSaid.clear();

      lk.lock();
      if (!managed_) {
        releaseLockfile(lockfile, killed_);
        break;
      }

      std::string status = "unknown";
      // An end the supervisor asked for (a restart) is no quick exit of the agent's own.
      const bool asked = restartAsked_;
      restartAsked_ = false;
      if (proc_) {
        // Waited for without the instance lock: a Kill meanwhile returns this end's signal at once.
        const std::shared_ptr<process::Process> ended = proc_;
        lk.unlock();
        ended->Kill().Wait();
        auto [state, werr] = ended->Wait();
        lk.lock();
        if (!werr && state) status = state->String();
        logf("process %d has finished: %s", ended->Pid(), status);
        proc_.reset();
        if (!managed_) {
          releaseLockfile(lockfile, killed_);
          break;
        }
      }

      // A start that could not be tried (no release installed) gives these back.
      const std::optional<core::SteadyTime> previousStart = lastStart_;
      const int previousCount = n;
      if (releaseArrived_) {
        releaseArrived_ = false;
        n = 0;
      } else if (asked || !lastStart_ || core::Steady() - *lastStart_ >= kQuickRun) {
        if (!asked) n = 0;
      } else {
        if (n > 0 && n % 10 == 0) {
          SendEventFunc(host_, "Restart Loop", "warn", name_ + " repeatedly exited on its own: " + status);
        }
        // Slept in steps; Unmanage and Kill end it at once, and a new release of the program
        // (ProgramUpdated) cuts it short.
        const core::SteadyTime until = core::Steady() + restartBackoff[static_cast<size_t>(std::min(n, 9))];
        bool left = false;
        for (core::Duration rest; (rest = until - core::Steady()) > core::Duration::zero();) {
          const core::Duration step = std::min(rest, kBackoffStep);
          lk.unlock();
          core::Select(core::RecvCase(core::After(step)), core::RecvCase(wake_));
          lk.lock();
          if (!managed_) {
            left = true;
            break;
          }
          if (releaseArrived_) break;
        }
        if (left) {
          releaseLockfile(lockfile, killed_);
          break;
        }
        if (releaseArrived_) {
          releaseArrived_ = false;
          n = 0;
        } else {
          ++n;
        }
      }

      // The start (the executable's check and a repair download included) runs without the
      // instance lock, under a cancel signal of its own: Kill calls it off at once.
      lastStart_ = core::Steady();
      starting_ = true;
      restartAfterStart_ = false;
      startCtx_ = tethra::Context::New();
      startDone_ = core::Latch();
      const tethra::ContextPtr ctx = startCtx_;
      const core::Latch done = startDone_;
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
          logf("error starting process: %s", serr);
        }
        if (!managed_) {
          releaseLockfile(lockfile, killed_);
          done.Close();
          break;
        }
        // Managed again since (an update's restart): a start called off is started anew, as if
        // it had not been tried.
        done.Close();
        const bool missing = serr.Is(program::errMissingRelease);
        if (missing || calledOff) {
          lastStart_ = previousStart;
          n = previousCount;
        }
        lk.unlock();
        lockfile->Close();
        if (missing) awaitRelease();
        continue;
      }
      proc_ = p;
      releaseArrived_ = false;
      logf("started new process %d", p->Pid());
      std::optional<process::DeathSignal> death;
      if (killed_) {
        death = p->Kill();
      } else if (restartAfterStart_) {
        restartAsked_ = true;
        p->Kill();
      }
      lk.unlock();
      if (death) death->Wait();
      done.Close();
      if (resumeAtEnd(p, lockfile)) return;
      p->Wait();
      lockfile->Close();
    }
    debugf("instance manager finished");
    managerRunning_ = false;
    lk.unlock();
  }

  // After a start that found no release installed: waits, without the instance lock, until the
  // program has one (its install committed, or its record reads an installed file), or the
  // instance is unmanaged. Nothing is started meanwhile, and nothing counts as a quick restart.
  void awaitRelease() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(manageMux_);
        if (!managed_ || releaseArrived_) return;
      }
      if (!prg_->Sum().empty()) return;
      core::Select(core::RecvCase(core::After(kBackoffStep)), core::RecvCase(wake_));
    }
  }

  const std::string name_;
  const uint64_t host_;
  const bool osAgent_;
  const std::string infoPrefix_;
  const std::string debugPrefix_;
  const std::shared_ptr<const Config> cfg_;
  std::shared_ptr<process::Process> proc_;
  const std::shared_ptr<program::Program> prg_;
  // Steady time of the last start (or attempt); none before the first.
  std::optional<core::SteadyTime> lastStart_;
  // The manager's count of quick restarts in a row; only the manager (one thread at a time) uses it.
  int quickRestarts_ = 0;
  std::mutex manageMux_;
  bool managed_ = false;
  bool managerRunning_ = false;
  // After the system refused the manager a thread: the refusals in a row, and when the next
  // Manage may try again.
  int threadRefusals_ = 0;
  std::optional<core::SteadyTime> threadRetry_;
  bool restartPending_ = false;
  // Kill was called (and no Manage since): the instance is being removed.
  bool killed_ = false;
  // The end of proc_ was asked for by a restart.
  bool restartAsked_ = false;
  // The manager runs a start without the lock: its cancel signal, and the signal a Kill meanwhile
  // returns (raised when the start has ended and what it started is gone).
  bool starting_ = false;
  bool restartAfterStart_ = false;
  tethra::ContextPtr startCtx_;
  core::Latch startDone_;
  // A committed update reached the instance while no agent ran: the next start comes at once,
  // without a pause, and the count of quick restarts begins anew.
  bool releaseArrived_ = false;
  // Wakes a manager waiting for its lock file, pausing or waiting for a release (Unmanage, Kill,
  // ProgramUpdated).
  core::Chan<bool> wake_{1};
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
