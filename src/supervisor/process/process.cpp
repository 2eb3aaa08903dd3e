// The supervised process over the host layer's process: every operation but Kill and Wait is the
// host layer's; Kill escalates from the terminate request to the forced kill and raises a death
// signal; Wait is passed on only for a child.
#include "supervisor/process/process.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "core/fmt.h"
#include "core/panic.h"
#include "log/log.h"
#include "provider/sys/sys.h"
#include "supervisor/process/delays.h"

namespace ks::supervisor::process {

namespace ps = provider::ps;

namespace {

// What Wait gives for a process that is not a child. The host layer is not asked: on Linux a
// found process may still be a child of this supervisor (an agent that an instance started), and
// waiting for it there would reap it and take its exit state from the instance's manager.
const core::Error errNotChild = core::Error::Sentinel("wait: no child processes");

bool isNoChild(const core::Error& err) {
  return err.Is(errNotChild) || err.message().find("no child processes") != std::string::npos;
}

class process final : public Process, public std::enable_shared_from_this<process> {
 public:
  process(std::shared_ptr<ps::Process> p, bool isChild, core::Duration pollInterval, core::Duration killDelay)
      : p_(std::move(p)), isChild_(isChild), pollInterval_(pollInterval), killDelay_(killDelay) {}

  std::vector<std::string> Args() const override { return p_->Args(); }
  std::string BaseName() const override { return p_->BaseName(); }
  bool IsAlive() override { return p_->IsAlive(); }
  std::string Name() const override { return p_->Name(); }
  core::Result<bool> RunsFileHere() override { return ps::RunsFileHere(*p_); }
  int Pid() const override { return p_->Pid(); }

  // The image that runs, not the file now at its path: a release installed over the path since
  // the start would otherwise pass for the running one.
  core::Result<std::vector<uint8_t>> Sum(core::Hasher& hasher) override {
    return provider::file::SumFile(ps::RunningImagePath(*p_), hasher);
  }

  core::Result<std::shared_ptr<const ProcessState>> Wait() override {
    if (!isChild_) return {nullptr, errNotChild};
    auto r = p_->Wait();
    collected_.store(true);
    return r;
  }

  core::Error OnEnd(std::function<void()> fn) override { return p_->OnEnd(std::move(fn)); }

  DeathSignal Kill() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (deathCh_) return *deathCh_;
    deathCh_.emplace();
    const DeathSignal death = *deathCh_;
    lock.unlock();

    if (!(isChild_ && collected_.load())) {
      const core::Error err = p_->Kill(ps::kSigTerm);
      if (!err) {
        escalate(death);
        return death;
      }
      if (!err.Is(ps::ErrNoSuchProcess)) log::Warnf("failed to terminate process %d: %s", Pid(), err);
    }
    if (isChild_) waitLogged();
    death.Close();
    return death;
  }

 private:
  // Wait of a child, with the lines of a kill.
  void waitLogged() {
    auto [state, err] = Wait();
    if (err) {
      if (!isNoChild(err)) log::Warnf("wait failed for process %d: %s", Pid(), err);
    } else if (state) {
      log::Debugf("process %d exited with %s", Pid(), state->String());
    }
  }

  void forceKill() {
    const core::Error err = p_->Kill(ps::kSigKill);
    if (err && !err.Is(ps::ErrNoSuchProcess)) log::Warnf("failed to kill process %d: %s", Pid(), err);
  }

  // The two threads of a kill whose terminate request was sent: the killer forces the kill when
  // the process outlives the delay; the waiter sees the end (a child's is collected, another
  // process is polled) and raises the death signal once the killer is done. When either thread
  // cannot start, the kill is forced at once and the waiter's part runs on the caller's thread:
  // the process ends all the same, without its delay.
  void escalate(DeathSignal death) {
    const core::Latch ended, escalated;
    std::shared_ptr<process> self = shared_from_this();
    const auto killer = [self, ended, escalated] {
      if (core::Select(core::RecvCase(provider::sys::After(self->killDelay_)), core::RecvCase(ended)) == 0) {
        log::Debugf("process %d still alive; sending SIGKILL", self->Pid());
        self->forceKill();
      }
      escalated.Close();
    };
    const auto waiter = [self, ended, escalated, death] {
      if (self->isChild_) {
        self->waitLogged();
      } else {
        for (;;) {
          if (core::Select(core::RecvCase(provider::sys::After(self->pollInterval_)), core::RecvCase(escalated)) != 0) break;
          if (!self->p_->IsAlive()) break;
        }
      }
      ended.Close();
      escalated.Wait();
      death.Close();
    };
    core::Error err = core::TrySpawnDetached(killer);
    const bool killerRuns = !err;
    if (killerRuns && !(err = core::TrySpawnDetached(waiter))) return;
    log::Warnf("process %d: %s; sending SIGKILL now", Pid(), err);
    forceKill();
    if (!killerRuns) escalated.Close();
    waiter();
  }

  const std::shared_ptr<ps::Process> p_;
  const bool isChild_;
  const core::Duration pollInterval_;
  const core::Duration killDelay_;
  // Set once Wait of a child has returned: a kill then sends nothing.
  std::atomic<bool> collected_{false};
  std::mutex mu_;
  std::optional<DeathSignal> deathCh_;
};

core::Result<std::shared_ptr<Process>> startProcess(const std::string& path, const std::vector<std::string>& args,
                                                    const ProcAttr& attr) {
  auto [p, err] = ps::StartProcess(path, args, ps::ProcAttr{attr.Dir, attr.Env, attr.Files});
  if (err) return {nullptr, err};
  return {std::make_shared<process>(std::move(p), true, kDefaultPollInterval, kKillDelay), {}};
}

core::Result<std::shared_ptr<Process>> findProcess(int pid, core::Duration pollInterval) {
  auto [p, err] = ps::FindProcess(pid);
  if (err) return {nullptr, err};
  if (pollInterval <= core::Duration::zero()) pollInterval = kDefaultPollInterval;
  return {std::make_shared<process>(std::move(p), false, pollInterval, kKillDelay), {}};
}

core::Error findProcsByName(ps::MatchType kind, const std::vector<std::string>& names, const ProcessVisit& visit) {
  auto [listing, err] = ps::ProcessNames::Take();
  if (err) return err;
  listing->FindEach(kind, names, [&](std::shared_ptr<ps::Process> p) {
    visit(std::make_shared<process>(std::move(p), false, kDefaultPollInterval, kKillDelay));
  });
  return {};
}

}  // namespace

core::Hook<core::Result<std::shared_ptr<Process>>(const std::string&, const std::vector<std::string>&, const ProcAttr&)>
    StartProcessFunc(startProcess);
core::Hook<core::Result<std::shared_ptr<Process>>(int, core::Duration)> FindProcessFunc(findProcess);
core::Hook<core::Error(provider::ps::MatchType, const std::vector<std::string>&, const ProcessVisit&)>
    FindProcsByNameFunc(findProcsByName);

}  // namespace ks::supervisor::process
