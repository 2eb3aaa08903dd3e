#include "supervisor/update_controller.h"

#include <algorithm>
#include <tuple>

#include "core/exit.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "core/strings.h"
#include "log/log.h"
#include "provider/file/file.h"
#include "supervisor/program/update_record.h"
#include "sys/env/env.h"
#include "tethra/context.h"

namespace ks::supervisor {

core::Hook<core::Duration()> chainWait{[] { return std::chrono::seconds(60); }};
core::Hook<core::Duration()> downloadPhaseWait{[] { return provider::file::kDownloadTimeout + std::chrono::seconds(60); }};
core::Hook<core::Duration()> heldStartWait{[] { return std::chrono::seconds(30); }};

namespace {

// A test point of the fault matrix, which must cut an update at an exact step as a kill or a loss
// of power would: with __KS_UPDATE_HALT_AT naming the step in the environment, the process ends
// there at once, nothing flushed or removed. The steps: "first-install" (a program's install is
// done, the others may not be), "installs-done" (every install is done, the commit is not
// recorded), "commit-recorded" (the commit is recorded, no backup removed). It adds nothing that
// the environment's owner could not do already: end the process.
void haltAt(std::string_view step) {
  static const std::string at = env::ReadOsEnv()->Get("__KS_UPDATE_HALT_AT");
  if (!at.empty() && at == step) core::detail::EndProcess(137);
}

using programList = std::vector<std::pair<std::string, std::shared_ptr<program::Program>>>;

// The checksum of the release installed for the program of that name; none when it has no record.
std::optional<std::string> installedSum(const programList& prgs, const std::string& name) {
  auto prg = std::find_if(prgs.begin(), prgs.end(), [&](const auto& p) { return p.first == name; });
  if (prg == prgs.end()) return std::nullopt;
  return prg->second->Sum();
}

// What one program's SetRelease told the controller. Whatever path SetRelease takes (an error
// before a call, a call left out, an exception), settle makes up the missing reports, so that the
// barriers, which count one report per program, never wait for ever.
class programReport final : public program::UpdateController {
 public:
  programReport(std::shared_ptr<updateController> ctrl, std::string name)
      : ctrl_(std::move(ctrl)), name_(std::move(name)) {}

  void UpdateRequired(bool required) override {
    if (checked_) return;
    checked_ = true;
    required_ = required;
    if (required) ctrl_->noteRequired(name_);
    ctrl_->UpdateRequired(required);
  }
  bool Install(core::Error downloadErr) override {
    if (!required_ || installAsked_) return false;
    installAsked_ = true;
    ctrl_->noteDownload(name_, downloadErr);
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
  std::shared_ptr<updateController> ctrl_;
  std::string name_;
  bool checked_ = false, required_ = false, installAsked_ = false, installOK_ = false, commitAsked_ = false;
};

}  // namespace

bool abortedUpdate::news(const std::string& cause) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool fresh = cause_ != cause;
  cause_ = cause;
  return fresh;
}

void abortedUpdate::forget() {
  std::lock_guard<std::mutex> lock(mu_);
  cause_.reset();
}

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
    // Said once while it lasts: a host out of tasks refuses at poll after poll.
    log::Write(self->newCause("not started: " + err.message()) ? log::kWarn : log::kDebug,
               core::Sprintf("update not started: %s", err));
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
  const programList prgs = opts_.super->programList();
  bool holding = false;
  {
    // Under the decision's lock, which a stop's abort takes before the stop's kills: no instance
    // is managed after them. An installed release that the list names runs at once; one it does
    // not name waits for the listed one, which the update may bring: one start, not two.
    std::lock_guard<std::mutex> lock(decideMu_);
    if (installCh_.IsClosed()) return;  // stopped while the killed processes went away
    for (const auto& inst : installed) {
      auto spec = opts_.programs.find(inst->Name());
      const std::optional<std::string> have = installedSum(prgs, inst->Name());
      if (spec == opts_.programs.end() || !have || *have == spec->second.Sum) {
        opts_.super->manageListed(inst);
      } else {
        held_.push_back(inst);
      }
    }
    holding = !held_.empty();
  }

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
  const core::Duration phaseWait = downloadPhaseWait(), heldWait = heldStartWait();
  const core::SteadyTime deadline = std::chrono::steady_clock::now() + phaseWait;
  const core::SteadyTime heldUntil = std::chrono::steady_clock::now() + heldWait;
  // The next moment to wait until: the held instances' bound first while they wait.
  auto until = [&] { return holding && heldUntil < deadline ? heldUntil : deadline; };
  // At a wait's end: whether it was the held instances' bound (they run now, the wait goes on).
  auto boundPassed = [&] {
    if (!holding || std::chrono::steady_clock::now() < heldUntil) return false;
    holding = false;
    releaseHeld(core::Sprintf("its download has not finished after %s", core::FormatDuration(heldWait)));
    return true;
  };
  auto giveUp = [&](int missing, int of, const char* what) {
    log::Warnf("update: gave up waiting for %d of %d programs to %s after %s", missing, of, what,
               core::FormatDuration(phaseWait));
    releaseHeld(core::Sprintf("gave up waiting for the update after %s", core::FormatDuration(phaseWait)));
    log::Warn("aborting agents update");
    if (decideInstall(false)) next.Send(std::make_shared<configFn>([self = shared_from_this()] { return self->finalize(); }));
  };
  for (int i = 0; i < started;) {
    std::optional<bool> v;
    const int chosen = core::SelectUntil(until(), core::RecvCase(checkCh_, &v), core::RecvCase(abortCh_));
    if (chosen == 1) return;
    if (chosen < 0) {
      if (boundPassed()) continue;
      return giveUp(started - i, started, "compare their releases");
    }
    ++i;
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
    if (opts_.aborted) opts_.aborted->forget();
    if (behind.empty()) {
      log::Print("all agents are up to date");
    } else {
      log::Debugf("upgrades are off: not at the listed release: %s", core::Join(behind, ", "));
    }
    {
      // Nothing to wait for: the completion step manages them with the rest.
      std::lock_guard<std::mutex> lock(decideMu_);
      held_.clear();
    }
    next.Send(std::make_shared<configFn>(finalizeTask));
    return;
  }

  bool ok = true;
  for (int i = 0; i < mismatches;) {
    std::optional<core::Error> err;
    const int chosen = core::SelectUntil(until(), core::RecvCase(retrieveResultsCh_, &err), core::RecvCase(abortCh_));
    if (chosen == 1) return;
    if (chosen < 0) {
      if (boundPassed()) continue;
      return giveUp(mismatches - i, mismatches, "download their releases");
    }
    ++i;
    if (err && *err && holding) {
      // The update cannot go ahead now: the held instances need not wait for the others.
      holding = false;
      releaseHeld(err->message());
    }
    if (err && *err) {
      // A release held back after a failed download was warned of once, when it failed.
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
  // The cause: the releases that could not be had.
  std::string cause = "download";
  {
    std::lock_guard<std::mutex> lock(noteMu_);
    for (const auto& [name, err] : downloadErrs_) {
      auto spec = opts_.programs.find(name);
      cause += " " + name + "@" + (spec == opts_.programs.end() ? "" : spec->second.Sum);
    }
  }
  sayAborting(newCause(cause));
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

void updateController::noteRequired(const std::string& name) {
  std::lock_guard<std::mutex> lock(noteMu_);
  required_.push_back(name);
}

void updateController::noteDownload(const std::string& name, const core::Error& err) {
  std::lock_guard<std::mutex> lock(noteMu_);
  if (err) downloadErrs_[name] = err;
}

void updateController::releaseHeld(const std::string& why) {
  const programList prgs = opts_.super->programList();
  std::map<std::string, core::Error> errs;
  {
    std::lock_guard<std::mutex> lock(noteMu_);
    errs = downloadErrs_;
  }
  std::lock_guard<std::mutex> lock(decideMu_);
  if (!stopped_.IsClosed()) {
    for (const auto& inst : held_) {
      const std::string name = inst->Name();
      const std::string have = installedSum(prgs, name).value_or("");
      auto spec = opts_.programs.find(name);
      const std::string want = spec == opts_.programs.end() ? "" : spec->second.Version;
      auto own = errs.find(name);
      if (own != errs.end()) {
        log::Printf("running installed %s %s while %s cannot be downloaded: %s", name, have, want, own->second.message());
      } else {
        log::Printf("running installed %s %s while %s cannot be installed: %s", name, have, want, why);
      }
      opts_.super->manageListed(inst);
    }
  }
  held_.clear();
}

void updateController::stopOldReleases(const program::UpdateRecord& record) {
  std::vector<std::string> names;
  for (const auto& [name, sum] : record.programs) names.push_back(name);
  std::vector<std::pair<std::string, process::DeathSignal>> deaths;
  for (const auto& inst : opts_.super->instancesOf(names)) {
    // A start under way waits for its program, which holds its lock until this commit: it starts
    // the new release and ends it at once. Only the agents that run are waited for.
    const bool running = !inst->Pid().err;
    std::optional<process::DeathSignal> death = inst->Kill();
    if (death && running) deaths.emplace_back(core::Sprintf("%s(%d)", inst->Name(), inst->HostID()), *death);
  }
  awaitDeaths(deaths, std::chrono::steady_clock::now() + kStopWait, "update");
}

bool updateController::newCause(const std::string& cause) { return !opts_.aborted || opts_.aborted->news(cause); }

void updateController::sayAborting(bool news) { log::Write(news ? log::kWarn : log::kDebug, "aborting agents update"); }

std::optional<TaskQueue> updateController::notInstalled(bool news) {
  sayAborting(news);
  decideInstall(false);
  return finalize();
}

std::optional<TaskQueue> updateController::install() {
  const std::string dir = opts_.store ? opts_.store->AgentInstallDir() : "";
  program::UpdateRecord record;
  std::vector<std::string> required;
  {
    std::lock_guard<std::mutex> lock(noteMu_);
    required = required_;
  }
  // An interrupted update that the start could not finish is taken over, never written over: this
  // update's record names its programs at its releases first, and it goes ahead only when it
  // brings every one of them there.
  std::optional<program::InterruptedUpdate> kept;
  if (opts_.store) kept = program::KeptInterruptedUpdate(dir);
  if (kept) {
    std::vector<std::string> behind;
    for (const auto& [name, sum] : kept->record.programs) {
      auto spec = opts_.programs.find(name);
      const bool listed = spec != opts_.programs.end();
      // This update installs the record's release, or the program has it and the list wants no other.
      const bool installs = listed && spec->second.Sum == sum &&
                            std::find(required.begin(), required.end(), name) != required.end();
      const bool stays = kept->atNew.count(name) > 0 && (!listed || spec->second.Sum == sum);
      if (!installs && !stays) behind.push_back(name);
      record.programs.emplace_back(name, sum);
    }
    if (!behind.empty()) {
      const std::string text = core::Sprintf(
          kept->oneRelease ? "the update waits for the next start, which rolls the interrupted update back: it does not "
                             "bring %s to its release"
                           : "the update waits for the interrupted update to be finished: it does not bring %s to its "
                             "release",
          core::Join(behind, ", "));
      log::Write(program::SayOnceOfInterruptedUpdate(dir, text) ? log::kWarn : log::kDebug, text);
      return notInstalled(newCause(text));
    }
  }
  for (const std::string& name : required) {
    auto spec = opts_.programs.find(name);
    const bool named = std::any_of(record.programs.begin(), record.programs.end(), [&](const auto& p) { return p.first == name; });
    if (spec != opts_.programs.end() && !named) record.programs.emplace_back(name, spec->second.Sum);
  }
  if (opts_.store) {
    // A backup that the last committed update left must be gone before this update makes its
    // own: a rollback would take it for this one's.
    if (!program::RemoveCommittedBackups(*opts_.store)) {
      const bool news = newCause("backup in use");
      log::Write(news ? log::kWarn : log::kDebug,
                 "the backup of an agent's earlier release is still in use: the update waits for it");
      return notInstalled(news);
    }
    // Held back after the record could not be written, as a failed install is.
    if (opts_.hold && core::Steady() < opts_.hold->until) {
      log::Debugf("not installing again for %s: the update could not be recorded %d time(s)",
                  core::FormatDuration(std::chrono::ceil<std::chrono::seconds>(opts_.hold->until - core::Steady())),
                  opts_.hold->failures);
      // The cause of the failure that began the hold: warned of then.
      return notInstalled(newCause(core::Sprintf("record %d", opts_.hold->failures)));
    }
    // Recorded, and the record on the disk, before the first backup: a start after a crash from
    // here on rolls every program of it back. Without a record nothing is installed.
    if (core::Error err = program::WriteUpdateRecord(dir, record)) {
      std::vector<std::string> releases;
      for (const auto& [name, sum] : record.programs) releases.push_back(name + " " + opts_.programs[name].Version);
      log::Warnf("unable to write the update record %s for %s: %s", program::UpdateRecordPath(dir),
                 core::Join(releases, ", "), err.message());
      if (opts_.hold) {
        const core::Duration step = program::HoldStep(++opts_.hold->failures);
        opts_.hold->until = core::Steady() + step;
        log::Warnf("the update could not be recorded %d time(s); not installed again for %s", opts_.hold->failures,
                   core::FormatDuration(step));
      }
      return notInstalled(newCause(core::Sprintf("record %d", opts_.hold ? opts_.hold->failures : 0)));
    }
    if (opts_.hold) *opts_.hold = recordHold{};
    recorded_ = true;
  }
  if (opts_.aborted) opts_.aborted->forget();
  log::Print("installing new agents");
  decideInstall(true);
  bool ok = true;
  const core::Duration wait = chainWait();
  const core::SteadyTime deadline = std::chrono::steady_clock::now() + wait;
  for (int i = 0, n = mismatchCount_.load(); i < n; ++i) {
    std::optional<core::Error> err;
    const int chosen = core::SelectUntil(deadline, core::RecvCase(installResultsCh_, &err), core::RecvCase(stopped_));
    if (chosen != 0) {
      // Not committed: a program that reports later rolls its install back.
      if (chosen < 0) {
        log::Warnf("install: gave up waiting for the install results of %d of %d programs after %s", n - i, n,
                   core::FormatDuration(wait));
      }
      ok = false;
      break;
    }
    if (err && *err) {
      log::Warn(err->message());
      ok = false;
    }
  }
  if (ok && recorded_) {
    haltAt("installs-done");
    // The commit is on the disk before any program removes its backup: a start after a crash
    // from here on keeps every new executable.
    record.committed = true;
    if (core::Error err = program::WriteUpdateRecord(dir, record)) {
      log::Warnf("the update's commit could not be recorded: %s", err.message());
      ok = false;
      // A write can fail after its rename (the directory's sync): the record may read committed
      // while the programs roll back, and a crash then would keep the new releases beside the
      // old. It is told again that the update is not committed.
      record.committed = false;
      if (core::Error again = program::WriteUpdateRecord(dir, record)) {
        log::Warnf("the update's record could not be restored: %s", again.message());
      }
    } else {
      committed_ = true;
      if (kept) program::ForgetInterruptedUpdate(dir);
      haltAt("commit-recorded");
    }
  }
  if (ok) stopOldReleases(record);
  okToCommit_ = ok;
  commitCh_.Close();
  return finalize();
}

std::optional<TaskQueue> updateController::finalize() {
  std::vector<instanceID> updated;
  const core::Duration wait = chainWait();
  const core::SteadyTime deadline = std::chrono::steady_clock::now() + wait;
  // Every program's SetRelease has returned: its rollback or its commit is done.
  bool ended = true;
  // Programs that were let install end with their commit or rollback even when a stop comes
  // meanwhile (their files are all here: it takes moments), so that the stop leaves every program
  // at one release and no executable moved away.
  bool installsLet = false;
  {
    std::lock_guard<std::mutex> lock(decideMu_);
    installsLet = okToInstall_;
  }
  for (size_t i = 0; i < releaseChs_.size(); ++i) {
    std::optional<subscriberList> subs;
    const int chosen =
        installsLet ? core::SelectUntil(deadline, core::RecvCase(releaseChs_[i], &subs))
                    : core::SelectUntil(deadline, core::RecvCase(releaseChs_[i], &subs), core::RecvCase(stopped_));
    if (chosen < 0) {
      log::Warnf("update: gave up waiting for the end of the update of %s after %s", releaseNames_[i],
                 core::FormatDuration(wait));
      ended = false;
      continue;
    }
    if (chosen == 1) {  // stopping: the shutdown comes next
      ended = false;
      break;
    }
    if (!subs) continue;
    for (const auto& sub : *subs) {
      if (auto inst = std::dynamic_pointer_cast<instance::Instance>(sub)) updated.push_back({inst->Name(), inst->HostID()});
    }
  }
  // A record whose programs have not all ended stays for the next start to finish.
  if (recorded_ && ended) {
    const std::string dir = opts_.store->AgentInstallDir();
    if (!committed_) {
      // The interrupted update that this one took over is not finished: its record stays.
      if (std::optional<program::InterruptedUpdate> kept = program::KeptInterruptedUpdate(dir)) {
        if (core::Error err = program::WriteUpdateRecord(dir, kept->record)) {
          log::Warnf("the interrupted update's record could not be restored: %s", err.message());
        }
      } else {
        provider::file::RemoveFile(program::UpdateRecordPath(dir));
      }
    } else if (!program::RemoveCommittedBackups(*opts_.store) && opts_.backupsLeft) {
      opts_.backupsLeft();
    }
  }
  if (committed_) {
    // Told of the commit: the completion step starts them on the new release.
    std::lock_guard<std::mutex> lock(decideMu_);
    held_.clear();
  } else {
    releaseHeld("the update was not installed");
  }
  if (opts_.complete) opts_.complete(updated);
  return std::nullopt;
}

bool updateController::Commit(core::Error installErr) {
  if (!installErr && installedCount_.fetch_add(1) == 0) haltAt("first-install");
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
