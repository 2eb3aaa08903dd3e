// The reconciliation step of a poll chain: where the desired state of a poll meets the running
// instances and the supervisor's own release.
#include <filesystem>

#include "core/fmt.h"
#include "provider/file/file.h"
#include "provider/ps/process.h"
#include "core/strings.h"
#include "log/log.h"
#include "supervisor/instance/failures.h"
#include "supervisor/program/update_record.h"
#include "supervisor/update_controller.h"
#include "sys/limits.h"

namespace ks::supervisor {

namespace fs = std::filesystem;

namespace {

// The host id of an agent's argument list (the program path first): the first argument after
// the path that starts with "--host-id=" and a decimal number; none without one.
std::optional<uint64_t> hostIDArg(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "--host-id=";
  for (size_t i = 1; i < args.size(); ++i) {
    if (!core::HasPrefix(args[i], kPrefix)) continue;
    const std::string_view rest = std::string_view(args[i]).substr(kPrefix.size());
    size_t n = 0;
    uint64_t v = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      v = v * 10 + static_cast<uint64_t>(rest[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::string canonicalOf(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  return ec ? path : p.string();
}

}  // namespace

std::string superConfigError::Text() const {
  if (!err) return message;
  return message.empty() ? err.message() : message + ": " + err.message();
}

std::vector<std::pair<std::string, std::shared_ptr<program::Program>>> supervisor::programList() {
  std::lock_guard<std::mutex> lock(mapMux_);
  return {programs_.begin(), programs_.end()};
}

void supervisor::manage() {
  // Once a stop is asked for, nothing is managed again: its kills (the main loop's, or Wait's when
  // the loop is held up) are not undone by a step that ends after them.
  if (stopLatch().IsClosed()) return;
  std::vector<std::shared_ptr<instance::Instance>> all;
  {
    std::lock_guard<std::mutex> lock(mapMux_);
    for (const auto& [id, inst] : instances_) {
      if (dropped_.count(id) == 0) all.push_back(inst);
    }
  }
  for (const auto& inst : all) inst->Manage();
}

void supervisor::manageListed(const std::shared_ptr<instance::Instance>& inst) {
  // Under the maps' lock, which the drop holds while it calls instances off: managed before it
  // (and called off by it), or not at all.
  std::lock_guard<std::mutex> lock(mapMux_);
  const instanceID id{inst->Name(), inst->HostID()};
  auto it = instances_.find(id);
  if (it != instances_.end() && it->second == inst && dropped_.count(id) == 0) inst->Manage();
}

void supervisor::unmanage() {
  std::vector<std::shared_ptr<instance::Instance>> all;
  {
    std::lock_guard<std::mutex> lock(mapMux_);
    for (const auto& [id, inst] : instances_) all.push_back(inst);
  }
  for (const auto& inst : all) inst->Unmanage();
}

std::shared_ptr<instance::Instance> supervisor::addInstance(const std::string& agent, uint64_t host,
                                                            std::shared_ptr<process::Process> proc) {
  std::lock_guard<std::mutex> lock(mapMux_);
  std::shared_ptr<program::Program>& prg = programs_[agent];
  if (!prg) prg = program::NewProgram(agent, hashFactory_, cfg_);
  std::shared_ptr<instance::Instance> inst = instance::NewInstance(agent, host, prg, std::move(proc), cfg_, IsOsAgent(agent));
  prg->AddSubscriber(inst);
  instances_[instanceID{agent, host}] = inst;
  return inst;
}

std::vector<std::string> supervisor::fullPath(const std::string& dir, const std::vector<std::string>& names) {
  std::error_code ec;
  fs::path base = fs::canonical(fs::path(dir), ec);
  if (ec) base = fs::path(dir);
  std::vector<std::string> out;
  for (const std::string& name : names) out.push_back(provider::file::JoinPath(base.string(), name));
  return out;
}

std::vector<process::DeathSignal> supervisor::lookupUnmanaged() {
  log::Print("looking for unmanaged processes");
  // An agent still running the release before an update runs its program's backup (renamed
  // from the install path, and removed once the update is committed): the same program. The
  // agent is named by the path it was found by, never by the file name its image has now. Paths
  // are compared as the platform's files are named (on Linux exactly: another directory whose
  // name differs only in case is another install's).
  const std::vector<std::string> paths = fullPath(cfg_->AgentInstallDir(), agents_);
  std::vector<std::string> wanted;
  std::map<std::string, std::string> agentOf;
  for (size_t i = 0; i < paths.size(); ++i) {
    for (const std::string& path : {paths[i] + ".exe", paths[i] + ".exe.bak"}) {
      wanted.push_back(path);
      agentOf.emplace(provider::ps::pathKey(path), agents_[i]);
    }
  }
  std::optional<std::set<int>> ownPids;
  std::set<int> others;
  std::vector<process::DeathSignal> deaths;
  // One process at a time: only those it kills stay open (their kills' own).
  const core::Error err = process::FindProcsByNameFunc(3, wanted, [&](const std::shared_ptr<process::Process>& p) {
    std::optional<uint64_t> host = hostIDArg(p->Args());
    if (!host) {
      log::Debugf("skipping %s with pid %d", p->BaseName(), p->Pid());
      return;
    }
    auto known = agentOf.find(provider::ps::pathKey(p->Name()));
    const std::string agent =
        known != agentOf.end() ? known->second : program::ExecutableToAgentname(p->BaseName());
    bool managed;
    {
      std::lock_guard<std::mutex> lock(mapMux_);
      managed = instances_.count(instanceID{agent, *host}) > 0;
    }
    if (managed) return;
    // The processes of this supervisor's own instances are never strangers, whatever they run.
    if (!ownPids) ownPids = instancePids();
    if (ownPids->count(p->Pid()) != 0) return;
    // Only this install's program is ended: the same path in a view of the files of its own (a
    // container's) holds another install's, which its own supervisor keeps. One that cannot be
    // told apart is left alone too.
    if (auto [here, herr] = p->RunsFileHere(); herr || !here) {
      others.insert(p->Pid());
      if (otherInstalls_.count(p->Pid()) == 0) {  // said once of each
        if (herr) {
          log::Printf("pid %d (%s) at %s: unable to tell whether it runs this install's file (%s); left alone",
                      p->Pid(), p->BaseName(), p->Name(), herr.message());
        } else {
          log::Printf("pid %d (%s) runs another file at %s, not this install's; left alone", p->Pid(), p->BaseName(),
                      p->Name());
        }
      }
      return;
    }
    log::Warnf("unable to adopt pid %d (%s) at %s; terminating", p->Pid(), p->BaseName(), p->Name());
    deaths.push_back(p->Kill());
  });
  if (err) {
    log::Warnf("error looking for processes: %s", err);
    return {};
  }
  otherInstalls_ = std::move(others);
  return deaths;
}

std::set<int> supervisor::instancePids() {
  std::vector<std::shared_ptr<instance::Instance>> all;
  {
    std::lock_guard<std::mutex> lock(mapMux_);
    for (const auto& [id, inst] : instances_) all.push_back(inst);
  }
  std::set<int> pids;
  for (const auto& inst : all) {
    auto [pid, err] = inst->Pid();
    if (!err && pid > 0) pids.insert(pid);
  }
  return pids;
}

std::optional<superConfigError> supervisor::checkSuperConfig(const program::Spec& spec, bool restart) {
  std::vector<std::string> reasons;
  if (restart) reasons.push_back("api");
  const std::string runningVersion = cfg_->Version();
  const std::string cdnPath = prg_->CDNPath();

  std::optional<std::string> runningSum;
  bool upToDate;
  // The running image cannot change while it runs: it is hashed once, at the first success.
  core::Error sumErr;
  if (!runningDigest_) {
    std::unique_ptr<core::Hasher> hasher = hashFactory_->NewHash();
    auto [digest, err] = proc_->Sum(*hasher);
    if (err) {
      sumErr = err;
    } else {
      runningDigest_ = std::move(digest);
    }
  }
  if (sumErr) {
    reasons.push_back(core::Sprintf("hashError(%s)", sumErr.message()));
    upToDate = runningVersion == spec.Version;
    if (!upToDate) reasons.push_back(core::Sprintf("version([%s] -> %s[%s])", runningVersion, program::shownChecksum(*hashFactory_, spec.Sum), spec.Version));
  } else {
    runningSum = checksum::Text(*runningDigest_);
    upToDate = *runningSum == spec.Sum;
    if (!upToDate) {
      reasons.push_back(core::Sprintf("hash(%s[%s] -> %s[%s])", *runningSum, runningVersion, program::shownChecksum(*hashFactory_, spec.Sum),
                                      spec.Version));
    }
  }
  if (cfg_->NoUpgrades()) upToDate = true;

  // A restart starts the executable at the install path; when this process runs another file,
  // restarting would not bring it to the release and would repeat at every poll.
  const std::string image = canonicalOf(proc_->Name());
  const std::string installed = canonicalOf(prg_->FilePath());
  const bool foreignImage = image != installed;

  bool replaced = false;
  if (!upToDate) {
    // A failed update leaves the running executable in place: the poll goes on with the agents.
    auto [subs, err] = prg_->SetRelease(spec.Version, spec.Sum, spec.CDNPath, nullptr);
    if (err) return superConfigError{"update failed", err, false};
    replaced = true;
    if (foreignImage) {
      if (foreignImageNoted_ != spec.Sum) {
        log::Warnf("running supervisor %s is not the installed %s; not restarting into version %s", image, installed,
                   spec.Version);
        foreignImageNoted_ = spec.Sum;
      }
      replaced = false;
    }
  }

  if (restart || replaced) {
    log::Printf("supervisor restart required: %s", core::Join(reasons, ", "));
    services_->Stop();
    unmanage();
    core::Error hookErr = doRestart_ ? doRestart_(prg_->FilePath(), spec.Sum, spec.Version, cfg_->ForbidRestarts(),
                                                  cfg_->HealthCheck())
                                     : core::Error::New("no restart hook");
    manage();
    services_->Start();
    if (replaced) {
      if (runningSum) {
        if (core::Error err = prg_->SetRelease(runningVersion, *runningSum, cdnPath, nullptr).err) {
          log::Warnf("failed to revert supervisor binary: %s", err);
        }
      } else {
        log::Warn("unable to revert supervisor binary");
      }
    }
    return superConfigError{"restart failed", hookErr, replaced};
  }

  if (prg_->CDNPath().empty() && !spec.CDNPath.empty()) prg_->FixCDNPath(spec.CDNPath);
  return std::nullopt;
}

void supervisor::checkFileLimit(size_t agents) {
  // What each running agent holds here (its lock file, its process's handle and the end waiter's
  // copy of it), and room for the rest of the program (log, connections, discovery, downloads).
  constexpr uint64_t kFilesPerAgent = 3, kFilesOfTheRest = 128;
  const sys::OpenFileLimit limit = sys::GetOpenFileLimit();
  const uint64_t need = agents * kFilesPerAgent + kFilesOfTheRest;
  if (limit.soft == 0 || need <= limit.soft) {
    fileLimitNoted_ = 0;
    return;
  }
  if (fileLimitNoted_ == agents) return;  // said once for this number of agents
  fileLimitNoted_ = agents;
  log::Write(log::kError, core::Sprintf("%d agent instances need about %d open files, more than this process's limit of "
                                        "%d: not all of them can run",
                                        agents, need, limit.soft));
}

std::optional<TaskQueue> supervisor::checkConfig(const apiConfig& desired) {
  log::Print("checking current config");
  // Every instance that a list to be applied (neither empty nor partial) no longer names is called
  // off before anything else, so that none starts after this list; the removal below kills them.
  // A check that ends before it (the own release's restart) leaves them to the restart or to the
  // next poll.
  // Those that a list read for its commands dropped already are taken out too (and made anew
  // when this list names them again); their removal was said then.
  instance::SayFailureSummary();
  std::vector<instanceID> removed;
  std::set<instanceID> saidRemoved;
  if (!desired.partial && (desired.runningSuper || !desired.config.instances.empty())) {
    std::lock_guard<std::mutex> lock(mapMux_);
    for (const auto& [id, inst] : instances_) {
      if (dropped_.count(id) != 0) {
        saidRemoved.insert(id);
        removed.push_back(id);
      } else if (!desired.config.instances.count(id)) {
        removed.push_back(id);
      }
    }
  }
  callOff(removed);
  if (backupsLeft_) backupsLeft_ = !program::RemoveCommittedBackups(*cfg_);
  if (!desired.runningSuper && desired.config.instances.empty()) {
    log::Warn("empty config received");
    if (doCommand_) doCommand_(hostID_, cfg_->AppName());
    return std::nullopt;
  }

  if (desired.config.super) {
    std::optional<superConfigError> err = checkSuperConfig(*desired.config.super, desired.restartSuper);
    if (err && err->err.Is(program::ErrReleaseHeld)) {
      log::Debug(err->Text());  // warned of once, when the download failed
    } else if (err) {
      log::Warn(err->Text());
    }
    if (desired.commandSuper && doCommand_) doCommand_(hostID_, cfg_->AppName());
    if (err && err->updateReq) {
      log::Warn("aborting config check");
      return std::nullopt;
    }
  }

  if (desired.partial) {
    log::Print("skipping other agents due to config errors");
    return std::nullopt;
  }

  // The removed instances are all sent their kills before anything waits; their ends are waited
  // for together (the update's first step). They leave the maps once the look for unmanaged
  // processes has taken their agents for their own.
  std::vector<std::pair<std::string, process::DeathSignal>> deaths = killCalledOff(removed);
  for (const instanceID& id : removed) {
    if (saidRemoved.count(id) == 0) log::Printf("removing instance %s(%d)", id.agent, id.host);
  }
  for (const process::DeathSignal& death : lookupUnmanaged()) deaths.emplace_back("an unmanaged process", death);
  for (const instanceID& id : removed) removeInstance(id.agent, id.host);

  std::set<instanceID> pending(desired.restarts.begin(), desired.restarts.end());
  std::vector<instanceID> created;
  for (const instanceID& id : desired.config.instances) {
    bool exists;
    {
      std::lock_guard<std::mutex> lock(mapMux_);
      exists = instances_.count(id) > 0;
    }
    if (exists) continue;
    log::Printf("creating new instance %s(%d)", id.agent, id.host);
    addInstance(id.agent, id.host, nullptr);
    pending.erase(id);
    created.push_back(id);
  }

  checkFileLimit(desired.config.instances.size());
  {
    // Before any instance of this poll runs: a program without agents is no part of a mixed set.
    std::set<std::string> inUse;
    std::lock_guard<std::mutex> lock(mapMux_);
    for (const auto& [name, prg] : programs_) inUse.insert(name);
    program::ProgramsInUse(cfg_->AgentInstallDir(), inUse);
  }

  size_t room;
  {
    std::lock_guard<std::mutex> lock(mapMux_);
    room = programs_.size();
  }
  updateControllerOpts opts;
  opts.super = shared_from_this();
  opts.start = [deaths] { awaitDeaths(deaths, std::chrono::steady_clock::now() + kStopWait, "config check"); };
  std::weak_ptr<supervisor> weak = weak_from_this();
  opts.installed = [weak, created] {
    auto self = weak.lock();
    return self ? self->installedOf(created) : std::vector<std::shared_ptr<instance::Instance>>{};
  };
  opts.complete = [weak, pending, desired](const std::vector<instanceID>& updated) {
    if (auto self = weak.lock()) self->complete(pending, desired, updated);
  };
  opts.programs = desired.config.programs;
  opts.store = cfg_;
  opts.hold = recordHold_;
  opts.aborted = abortedUpdate_;
  opts.backupsLeft = [weak] {
    if (auto self = weak.lock()) self->backupsLeft_ = true;
  };
  updating_ = std::make_shared<updateController>(std::move(opts), room);
  return updating_->retrieve();
}

std::vector<std::shared_ptr<instance::Instance>> supervisor::installedOf(const std::vector<instanceID>& ids) {
  std::vector<std::pair<std::shared_ptr<instance::Instance>, std::shared_ptr<program::Program>>> found;
  {
    std::lock_guard<std::mutex> lock(mapMux_);
    for (const instanceID& id : ids) {
      auto inst = instances_.find(id);
      auto prg = programs_.find(id.agent);
      if (inst != instances_.end() && prg != programs_.end()) found.emplace_back(inst->second, prg->second);
    }
  }
  std::vector<std::shared_ptr<instance::Instance>> out;
  for (const auto& [inst, prg] : found) {
    if (!prg->Sum().empty()) out.push_back(inst);
  }
  return out;
}

void supervisor::complete(const std::set<instanceID>& pendingIn, const apiConfig& desired,
                          const std::vector<instanceID>& updated) {
  manage();
  std::set<instanceID> pending = pendingIn;
  for (const instanceID& id : updated) pending.erase(id);
  for (const instanceID& id : pending) {
    std::shared_ptr<instance::Instance> inst;
    {
      std::lock_guard<std::mutex> lock(mapMux_);
      auto it = instances_.find(id);
      if (it != instances_.end()) inst = it->second;
    }
    if (inst) inst->Restart();
  }
  if (doCommand_) {
    for (const instanceID& id : desired.commands) doCommand_(id.host, id.agent);
  }
}

}  // namespace ks::supervisor
