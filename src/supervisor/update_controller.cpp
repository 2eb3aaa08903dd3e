#include "supervisor/update_controller.h"

#include <tuple>

#include "core/fmt.h"
#include "core/panic.h"
#include "core/strings.h"
#include "log/log.h"
#include "tethra/context.h"

namespace ks::supervisor {

core::Duration chainWait = std::chrono::seconds(60);
core::Duration downloadPhaseWait = provider::file::kDownloadTimeout + std::chrono::seconds(60);

namespace {

// What one program's SetRelease told the controller. Whatever path SetRelease takes (an error
// before a call, a call left out, an exception), settle makes up the missing reports, so that the
// barriers, which count one report per program, never wait for ever.
class programReport final : public program::UpdateController {
 public:
  programReport(std::shared_ptr<program::UpdateController> ctrl, std::string name)
      : ctrl_(std::move(ctrl)), name_(std::move(name)) {}

  void UpdateRequired(bool required) override {
    if (checked_) return;
    checked_ = true;
    required_ = required;
    ctrl_->UpdateRequired(required);
  }
  bool Install(core::Error downloadErr) override {
    if (!required_ || installAsked_) return false;
    installAsked_ = true;
    installOK_ = ctrl_->Install(std::move(downloadErr));
    return installOK_;
  }
  bool Commit(core::Error installErr) override {
    if (!installOK_ || commitAsked_) return false;
    commitAsked_ = true;
    return ctrl_->Commit(std::move(installErr));
  }

  void settle(const core::Error& cause) {
    const core::Error err = cause ? cause : core::Errorf("program %s gave no result", name_);
    if (!checked_) UpdateRequired(true);
    if (required_ && !installAsked_) Install(err);
    if (installOK_ && !commitAsked_) Commit(err);
  }

 private:
  std::shared_ptr<program::UpdateController> ctrl_;
  std::string name_;
  bool checked_ = false, required_ = false, installAsked_ = false, installOK_ = false, commitAsked_ = false;
};

}  // namespace

updateController::updateController(updateControllerOpts opts, size_t room)
    : stopped_(opts.super ? opts.super->stopLatch() : core::Latch()),
      opts_(std::move(opts)),
      checkCh_(std::max<size_t>(room, 1)),
      retrieveResultsCh_(std::max<size_t>(room, 1)),
      installResultsCh_(std::max<size_t>(room, 1)) {}

TaskQueue updateController::retrieve() {
  TaskQueue next(1);
  auto self = shared_from_this();
  if (core::Error err = opts_.super->workers().Run([self, next] { self->downloadPhase(next); })) {
    // Nothing was started: the chain ends as after an aborted update, and the next poll tries again.
    log::Warnf("update not started: %s", err);
    decideInstall(false);
    next.Send(std::make_shared<configFn>([self] { return self->finalize(); }));
  }
  return next;
}

void updateController::runProgram(const std::shared_ptr<program::Program>& prg, const program::Spec& spec,
                                  core::Chan<subscriberList> release) {
  auto report = std::make_shared<programReport>(shared_from_this(), prg->Name());
  subscriberList subs;
  core::Error cause;
  try {
    // The outcome reaches the controller through Install and Commit, not through the error.
    subs = prg->SetRelease(spec.Version, spec.Sum, spec.CDNPath, report).value;
  } catch (...) {
    const std::string text = core::PanicText(std::current_exception());
    log::Warnf("update of %s failed: %s", prg->Name(), text);
    cause = core::Error::New(text);
    subs.clear();
  }
  report->settle(cause);
  release.Send(std::move(subs));
}

void updateController::downloadPhase(TaskQueue next) {
  if (opts_.start) opts_.start();
  const std::vector<std::shared_ptr<instance::Instance>> installed =
      opts_.installed ? opts_.installed() : std::vector<std::shared_ptr<instance::Instance>>{};
  {
    // Under the decision's lock, which a stop's abort takes before the stop's kills: no instance
    // is managed after them.
    std::lock_guard<std::mutex> lock(decideMu_);
    if (installCh_.IsClosed()) return;  // stopped while the killed processes went away
    for (const auto& inst : installed) inst->Manage();
  }

  std::vector<std::pair<std::string, std::shared_ptr<program::Program>>> prgs = opts_.super->programList();
  int started = 0;
  // A program already at the desired checksum only records the release and reports that it
  // needs nothing: it is run here, after the others have their threads, not on one of its own.
  std::vector<std::tuple<std::shared_ptr<program::Program>, program::Spec, core::Chan<subscriberList>>> unchanged;
  for (auto& [name, prg] : prgs) {
    auto it = opts_.programs.find(name);
    if (it == opts_.programs.end()) {
      log::Debugf("no new specs found for %s", name);
      continue;
    }
    ++started;
    core::Chan<subscriberList> release(1);
    releaseChs_.push_back(release);
    releaseNames_.push_back(name);
    if (!it->second.Sum.empty() && prg->Sum() == it->second.Sum) {
      unchanged.emplace_back(prg, it->second, release);
      continue;
    }
    auto self = shared_from_this();
    const core::Error err =
        opts_.super->workers().Run([self, prg = prg, spec = it->second, release, ctx = opts_.super->stopContext()] {
          // A stop calls the download off.
          tethra::CancelScope scope(ctx);
          self->runProgram(prg, spec, release);
        });
    if (err) {
      // As a download that failed: the update is aborted, the program keeps its release, and the
      // next poll tries again.
      UpdateRequired(true);
      retrieveResultsCh_.Send(core::Errorf("update of %s not started: %s", name, err));
      release.Send({});
    }
  }
  for (auto& [prg, spec, release] : unchanged) runProgram(prg, spec, release);

  // The check group: one report per started program, or the abort.
  const core::SteadyTime deadline = std::chrono::steady_clock::now() + downloadPhaseWait;
  auto giveUp = [&](int missing, int of, const char* what) {
    log::Warnf("update: gave up waiting for %d of %d programs to %s after %s", missing, of, what,
               core::FormatDuration(downloadPhaseWait));
    log::Warn("aborting agents update");
    if (decideInstall(false)) next.Send(std::make_shared<configFn>([self = shared_from_this()] { return self->finalize(); }));
  };
  for (int i = 0; i < started; ++i) {
    std::optional<bool> v;
    const int chosen = core::SelectUntil(deadline, core::RecvCase(checkCh_, &v), core::RecvCase(abortCh_));
    if (chosen == 1) return;
    if (chosen < 0) return giveUp(started - i, started, "compare their releases");
  }

  auto finalizeTask = [self = shared_from_this()] { return self->finalize(); };
  const int mismatches = mismatchCount_.load();
  if (mismatches == 0) {
    // With upgrades off a program reports no update although it is not at its listed release.
    std::vector<std::string> behind;
    for (auto& [name, prg] : prgs) {
      auto it = opts_.programs.find(name);
      if (it != opts_.programs.end() && prg->Sum() != it->second.Sum) behind.push_back(name);
    }
    if (behind.empty()) {
      log::Print("all agents are up to date");
    } else {
      log::Debugf("upgrades are off: not at the listed release: %s", core::Join(behind, ", "));
    }
    next.Send(std::make_shared<configFn>(finalizeTask));
    return;
  }

  bool ok = true;
  for (int i = 0; i < mismatches; ++i) {
    std::optional<core::Error> err;
    const int chosen = core::SelectUntil(deadline, core::RecvCase(retrieveResultsCh_, &err), core::RecvCase(abortCh_));
    if (chosen == 1) return;
    if (chosen < 0) return giveUp(mismatches - i, mismatches, "download their releases");
    if (err && *err) {
      // A release held back after a failed verification was warned of once, when it failed.
      if (err->Is(program::ErrReleaseHeld)) {
        log::Debug(err->message());
      } else {
        log::Warn(err->message());
      }
      ok = false;
    }
  }
  if (ok) {
    next.Send(std::make_shared<configFn>([self = shared_from_this()] { return self->install(); }));
    return;
  }
  log::Warn("aborting agents update");
  if (!decideInstall(false)) return;  // a stop got there first
  next.Send(std::make_shared<configFn>(finalizeTask));
}

bool updateController::decideInstall(bool ok) {
  std::lock_guard<std::mutex> lock(decideMu_);
  if (installCh_.IsClosed()) return false;
  okToInstall_ = ok;
  installCh_.Close();
  return true;
}

void updateController::abort() {
  if (decideInstall(false)) log::Debug("agents update aborted by the stop request");
  abortCh_.Close();
}

std::optional<TaskQueue> updateController::install() {
  log::Print("installing new agents");
  decideInstall(true);
  bool ok = true;
  const core::SteadyTime deadline = std::chrono::steady_clock::now() + chainWait;
  for (int i = 0, n = mismatchCount_.load(); i < n; ++i) {
    std::optional<core::Error> err;
    const int chosen = core::SelectUntil(deadline, core::RecvCase(installResultsCh_, &err), core::RecvCase(stopped_));
    if (chosen != 0) {
      // Not committed: a program that reports later rolls its install back.
      if (chosen < 0) {
        log::Warnf("install: gave up waiting for the install results of %d of %d programs after %s", n - i, n,
                   core::FormatDuration(chainWait));
      }
      ok = false;
      break;
    }
    if (err && *err) {
      log::Warn(err->message());
      ok = false;
    }
  }
  okToCommit_ = ok;
  commitCh_.Close();
  return finalize();
}

std::optional<TaskQueue> updateController::finalize() {
  std::vector<instanceID> updated;
  const core::SteadyTime deadline = std::chrono::steady_clock::now() + chainWait;
  for (size_t i = 0; i < releaseChs_.size(); ++i) {
    std::optional<subscriberList> subs;
    const int chosen = core::SelectUntil(deadline, core::RecvCase(releaseChs_[i], &subs), core::RecvCase(stopped_));
    if (chosen < 0) {
      log::Warnf("update: gave up waiting for the end of the update of %s after %s", releaseNames_[i],
                 core::FormatDuration(chainWait));
      continue;
    }
    if (chosen == 1) break;  // stopping: the shutdown comes next
    if (!subs) continue;
    for (const auto& sub : *subs) {
      if (auto inst = std::dynamic_pointer_cast<instance::Instance>(sub)) updated.push_back({inst->Name(), inst->HostID()});
    }
  }
  if (opts_.complete) opts_.complete(updated);
  return std::nullopt;
}

bool updateController::Commit(core::Error installErr) {
  installResultsCh_.Send(std::move(installErr));
  commitCh_.Wait();
  return okToCommit_;
}

bool updateController::Install(core::Error downloadErr) {
  retrieveResultsCh_.Send(std::move(downloadErr));
  installCh_.Wait();
  std::lock_guard<std::mutex> lock(decideMu_);
  return okToInstall_;
}

void updateController::UpdateRequired(bool required) {
  if (required) mismatchCount_.fetch_add(1);
  checkCh_.Send(true);
}

}  // namespace ks::supervisor
