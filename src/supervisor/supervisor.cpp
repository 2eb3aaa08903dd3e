#include "supervisor/supervisor.h"

#include <algorithm>
#include <limits>

#include "core/cadencer/cadencer.h"
#include "core/duration.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "log/log.h"
#include "provider/ps/process.h"
#include "supervisor/program/launch.h"
#include "supervisor/program/update_record.h"
#include "supervisor/supervisor_impl.h"
#include "supervisor/update_controller.h"
#include "tethra/context.h"

namespace ks::supervisor {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<const checksum::HashFactory> hashFactoryOf(const std::string& kind) {
  if (kind == "md5") return std::make_shared<checksum::md5Hash>();
  if (kind == "sha1") return std::make_shared<checksum::sha1Hash>();
  core::ThrowPanic("application error: unknown checksum type");
}

// The poll period in whole ticks of one second. An interval below one second would stop the
// polls for good; it polls every second instead, with a warning when the interval is taken up.
int periodOf(core::Duration interval, bool warn) {
  if (interval < 1s) {
    if (warn) {
      log::Warnf("config poll interval %s is below one second; polling every 1s", core::FormatDuration(interval));
    }
    return 1;
  }
  // The ticker counts whole seconds in an int: a longer interval (configured, as no hold of the
  // agent list is that long) polls every 2^31-1 s rather than wrapping to no poll at all.
  return static_cast<int>(std::min<int64_t>(interval / 1s, std::numeric_limits<int>::max()));
}

}  // namespace

core::Hook<core::Duration()> loopStopWait{[] { return std::chrono::seconds(30); }};

core::Hook<std::shared_ptr<Supervisor>(const Options&)> NewSupervisor(
    [](const Options& opts) -> std::shared_ptr<Supervisor> { return std::make_shared<supervisor>(opts); });

supervisor::supervisor(const Options& opts)
    : hostID_(opts.HostID),
      cfg_(opts.Config),
      doCommand_(opts.OnCommand),
      doRestart_(opts.Restart),
      beforeList_(opts.BeforeList ? opts.BeforeList : [] {}),
      afterList_(opts.AfterList ? opts.AfterList : [] {}),
      services_(opts.Services),
      hashFactory_(hashFactoryOf(opts.Checksum)) {
  doneCh_.Close();
  recordHold_ = std::make_shared<recordHold>();
  abortedUpdate_ = std::make_shared<abortedUpdate>();
  agents_ = opts.OsAgents;
  agents_.insert(agents_.end(), opts.OtherAgents.begin(), opts.OtherAgents.end());
  osAgents_.insert(opts.OsAgents.begin(), opts.OsAgents.end());
  osAgents_.insert(cfg_->AppName());
}

supervisor::~supervisor() = default;

core::Result<std::shared_ptr<instance::InstanceSafe>> supervisor::GetInstance(uint64_t host, const std::string& agent) {
  std::lock_guard<std::mutex> lock(mapMux_);
  auto it = instances_.find(instanceID{agent, host});
  if (it == instances_.end()) return {nullptr, core::Error::New("unknown instance")};
  return {it->second, {}};
}

core::Error supervisor::Start() {
  std::lock_guard<std::mutex> status(statusMux_);
  if (running_) return {};

  auto [proc, err] = process::FindProcessFunc(provider::ps::Getpid(), core::Duration::zero());
  if (err) return core::Errorf("unable to get supervisor process: %s", err);
  proc_ = proc;

  std::vector<std::string> names{cfg_->AppName()};
  names.insert(names.end(), agents_.begin(), agents_.end());
  // What a crash cut off in an update is finished before anything reads the install directory:
  // an uncommitted update rolled back in every program, a committed one rolled forward.
  const program::FinishedUpdate finished = program::FinishInterruptedUpdate(*cfg_, *hashFactory_, agents_);
  backupsLeft_ = finished.backupsLeft;
  program::CleanupDownloadDir(*cfg_, names, finished.cached);
  prg_ = program::NewProgram(cfg_->AppName(), hashFactory_, cfg_);

  {
    std::lock_guard<std::mutex> maps(mapMux_);
    instances_.clear();
    programs_.clear();
  }
  {
    std::lock_guard<std::mutex> stop(stopMux_);
    // A request made before this run (while built, or while this Start ran) is kept: it is
    // served as soon as the loop runs. After an ended run, the new one starts afresh.
    if (phase_ == phase::kEnded) {
      stopInfo_.reset();
      stopping_ = false;
      stopCh_.TryRecv();
      stopCtx_ = tethra::Context::New();
      stopLatch_ = core::Latch();
    }
    phase_ = phase::kRunning;
  }
  running_ = true;
  doneCh_ = core::Latch();

  {
    // A stop while the services start (the first check-in, the first discovery round) calls off
    // their requests and probes at once.
    tethra::CancelScope scope(stopContext());
    services_->Init();
  }
  services_->Start();

  auto self = shared_from_this();
  if (core::Error err = core::TrySpawnDetached([self] { self->mainLoop(); })) {
    services_->Stop();
    running_ = false;
    return core::Errorf("unable to start the main loop: %s", err);
  }
  return {};
}

void supervisor::Stop(bool instances, StopReason reason) {
  std::lock_guard<std::mutex> lock(stopMux_);
  if (phase_ == phase::kEnded || stopping_) return;
  stopCh_.TrySend(instances);
  // Downloads and API requests of the chain under way end at once.
  stopCtx_->Cancel();
  stopLatch_.Close();
  stopping_ = true;
  stopInfo_ = stopData{std::move(reason), instances};
}

std::pair<bool, StopReason> supervisor::Wait() {
  core::Latch done;
  {
    std::lock_guard<std::mutex> lock(statusMux_);
    done = doneCh_;
  }
  core::Select(core::RecvCase(done), core::RecvCase(stopLatch()));
  const core::Duration wait = loopStopWait();
  if (!done.IsClosed() && !done.WaitUntil(std::chrono::steady_clock::now() + wait)) {
    // The main loop is held up in a step that does not end: the agents are stopped from here.
    log::Warnf("stop: the main loop did not end within %s (busy: %s); stopping the agents without it",
               core::FormatDuration(wait), step_.load());
    awaitDeaths(killInstances(instanceIDs()), std::chrono::steady_clock::now() + kStopWait, "stop");
  }
  std::lock_guard<std::mutex> lock(stopMux_);
  if (!stopInfo_) return {false, std::nullopt};
  return {stopInfo_->instances, stopInfo_->reason};
}

TaskQueue supervisor::requestAPIConfig() {
  TaskQueue next(1);
  auto self = shared_from_this();
  const core::Error err = workers_.Run([self, next, ctx = stopContext()] {
    std::optional<apiConfig> desired;
    {
      tethra::CancelScope scope(ctx);
      desired = self->readAPIConfig();
    }
    std::function<std::optional<TaskQueue>()> step;
    if (desired) step = [self, desired] { return self->checkConfig(*desired); };
    next.Send(std::make_shared<configFn>(std::move(step)));
  });
  if (err) {
    // As a read that failed: the next poll tries again.
    log::Warnf("can't get agent list from the API: %s", err);
    next.Send(std::make_shared<configFn>(nullptr));
  }
  return next;
}

CommandPoll supervisor::requestCommands() {
  CommandPoll out(1);
  auto self = shared_from_this();
  const core::Error err = workers_.Run([self, out, ctx = stopContext()] {
    log::Debug("reading the agent list for pending commands while the update's downloads run");
    std::optional<apiConfig> desired;
    {
      tethra::CancelScope scope(ctx);
      desired = self->readAPIConfig();
    }
    out.Send(desired ? std::make_shared<const apiConfig>(std::move(*desired)) : nullptr);
  });
  if (err) {
    log::Warnf("can't get agent list from the API: %s", err);
    out.Send(nullptr);
  }
  return out;
}

void supervisor::notifyCommands(const apiConfig& listed) {
  if (!doCommand_) return;
  // As the chain does: an empty list asks about the supervisor's own commands too.
  if (listed.commandSuper || (!listed.runningSuper && listed.config.instances.empty())) {
    doCommand_(hostID_, cfg_->AppName());
  }
  for (const instanceID& id : listed.commands) {
    bool exists;
    {
      std::lock_guard<std::mutex> lock(mapMux_);
      exists = instances_.count(id) > 0;
    }
    // An instance that this list adds is not made before the next chain: its commands wait.
    if (exists) doCommand_(id.host, id.agent);
  }
}

std::shared_ptr<instance::Instance> supervisor::removeInstance(const std::string& agent, uint64_t host) {
  std::lock_guard<std::mutex> lock(mapMux_);
  auto it = instances_.find(instanceID{agent, host});
  if (it == instances_.end()) return nullptr;
  std::shared_ptr<instance::Instance> inst = it->second;
  dropped_.erase(it->first);
  auto prg = programs_.find(agent);
  if (prg != programs_.end()) {
    prg->second->RemoveSubscriber(inst);
    if (prg->second->SubscriberCount() == 0) programs_.erase(prg);
  }
  instances_.erase(it);
  return inst;
}

std::vector<std::pair<instanceID, std::shared_ptr<instance::Instance>>> supervisor::instancesNamed(
    const std::vector<instanceID>& ids) {
  std::vector<std::pair<instanceID, std::shared_ptr<instance::Instance>>> found;
  std::lock_guard<std::mutex> lock(mapMux_);
  for (const instanceID& id : ids) {
    auto it = instances_.find(id);
    if (it != instances_.end()) found.emplace_back(id, it->second);
  }
  return found;
}

namespace {

// CallOff on each (a lock and a flag each, nothing said), no start begun meanwhile: one whose
// instance is not reached yet would otherwise still run.
void callOffAll(const std::vector<std::pair<instanceID, std::shared_ptr<instance::Instance>>>& found) {
  program::StartsHeld held;
  for (const auto& [id, inst] : found) inst->CallOff();
}

// Kill on each; the death signals by name.
std::vector<std::pair<std::string, process::DeathSignal>> killAll(
    const std::vector<std::pair<instanceID, std::shared_ptr<instance::Instance>>>& found) {
  std::vector<std::pair<std::string, process::DeathSignal>> deaths;
  for (const auto& [id, inst] : found) {
    if (std::optional<process::DeathSignal> death = inst->Kill()) {
      deaths.emplace_back(core::Sprintf("%s(%d)", id.agent, id.host), *death);
    }
  }
  return deaths;
}

}  // namespace

void supervisor::callOff(const std::vector<instanceID>& ids) { callOffAll(instancesNamed(ids)); }

void supervisor::dropUnlisted(const apiConfig& listed) {
  // As the chain's check: only a list to be applied (neither empty nor partial) removes anything.
  if (listed.partial || (!listed.runningSuper && listed.config.instances.empty())) return;
  std::vector<std::pair<instanceID, std::shared_ptr<instance::Instance>>> gone;
  {
    std::lock_guard<std::mutex> lock(mapMux_);
    for (const auto& [id, inst] : instances_) {
      if (!listed.config.instances.count(id) && !dropped_.count(id)) gone.emplace_back(id, inst);
    }
    if (gone.empty()) return;
    for (const auto& [id, inst] : gone) dropped_.insert(id);
    callOffAll(gone);
  }
  killAll(gone);
  for (const auto& [id, inst] : gone) log::Printf("removing instance %s(%d)", id.agent, id.host);
}

std::vector<std::pair<std::string, process::DeathSignal>> supervisor::killCalledOff(const std::vector<instanceID>& ids) {
  return killAll(instancesNamed(ids));
}

std::vector<std::pair<std::string, process::DeathSignal>> supervisor::killInstances(const std::vector<instanceID>& ids) {
  const std::vector<std::pair<instanceID, std::shared_ptr<instance::Instance>>> found = instancesNamed(ids);
  // All called off first, so that the starts of those not reached yet do not go on while the
  // kills are sent and said.
  callOffAll(found);
  return killAll(found);
}

std::vector<instanceID> supervisor::instanceIDs() {
  std::lock_guard<std::mutex> lock(mapMux_);
  std::vector<instanceID> ids;
  ids.reserve(instances_.size());
  for (const auto& [id, inst] : instances_) ids.push_back(id);
  return ids;
}

std::vector<std::shared_ptr<instance::Instance>> supervisor::instancesOf(const std::vector<std::string>& agents) {
  std::vector<std::shared_ptr<instance::Instance>> out;
  std::lock_guard<std::mutex> lock(mapMux_);
  for (const auto& [id, inst] : instances_) {
    if (std::find(agents.begin(), agents.end(), id.agent) != agents.end()) out.push_back(inst);
  }
  return out;
}

void supervisor::shutdown() {
  // Every instance is called off and sent its kill before any leaves the maps or is waited for.
  const std::vector<instanceID> all = instanceIDs();
  const std::vector<std::pair<std::string, process::DeathSignal>> deaths = killInstances(all);
  for (const instanceID& id : all) removeInstance(id.agent, id.host);
  awaitDeaths(deaths, std::chrono::steady_clock::now() + kStopWait, "stop");
  // The services stop on a thread of their own, so that one that does not end holds up neither
  // the stop nor the stop event.
  core::Latch stopped;
  const auto stop = [services = services_, stopped] {
    services->Stop();
    stopped.Close();
  };
  if (core::Error err = core::TrySpawnDetached(stop)) {
    log::Warnf("stop: the services stop on this thread: %s", err);
    stop();
  }
  if (!stopped.WaitUntil(std::chrono::steady_clock::now() + kStopWait)) {
    log::Warnf("stop: the services did not stop within %s; going on without them", core::FormatDuration(kStopWait));
  }
}

void awaitDeaths(const std::vector<std::pair<std::string, process::DeathSignal>>& deaths, core::SteadyTime deadline,
                 const char* during) {
  for (const auto& [what, death] : deaths) {
    if (!death.WaitUntil(deadline)) log::Warnf("%s: gave up waiting for the end of %s", during, what);
  }
}

void supervisor::mainLoop() {
  std::unique_ptr<cadencer::Ticker> ticker;
  std::shared_ptr<cadencer::Subscriber> sub;
  try {
    const app::config::PollInterval first = cfg_->ConfigPollInterval();
    const core::Duration def = first.Configured;
    ticker = cadencer::New(1s, core::Duration::zero());
    sub = ticker->Subscribe("ConfigPoll");
    core::Duration interval = first.InForce;
    sub->SetPeriod(periodOf(interval, true), -1);
    core::Chan<core::Time> ticks = sub->C();
    // Logged once the polls are scheduled: from here every tick counts.
    log::Printf("supervisor started; default config poll interval=%s", core::FormatDuration(def));
    std::optional<TaskQueue> pending;
    // The pending step is one that a task handed to a thread of its own (the update's download
    // phase), not the agent-list read.
    bool offLoop = false;
    // The commands-only list read under way while the download phase runs.
    std::optional<CommandPoll> commandPoll;

    for (;;) {
      std::optional<core::Time> tick;
      std::optional<std::shared_ptr<configTask>> task;
      std::optional<std::shared_ptr<const apiConfig>> listed;
      std::optional<bool> stop;
      // Ticks are taken between chains and, for the commands only, while the download phase
      // runs; never while another list read is under way.
      const bool listening = (!pending || offLoop) && !commandPoll;
      const core::Chan<core::Time> tickSource = listening ? ticks : core::Chan<core::Time>::Nil();
      const TaskQueue taskSource = pending ? *pending : TaskQueue::Nil();
      const CommandPoll listSource = commandPoll ? *commandPoll : CommandPoll::Nil();
      const int chosen = core::Select(core::RecvCase(tickSource, &tick), core::RecvCase(taskSource, &task),
                                      core::RecvCase(listSource, &listed), core::RecvCase(stopCh_, &stop));
      if (chosen == 0) {
        if (!tick) {  // the subscription ended: no more polls
          ticks = core::Chan<core::Time>::Nil();
          continue;
        }
        if (pending) {
          commandPoll = requestCommands();
        } else {
          // Between chains: no install runs while a step of an interrupted update is tried again.
          program::RetryInterruptedUpdate(*cfg_, *hashFactory_);
          pending = requestAPIConfig();
          offLoop = false;
        }
      } else if (chosen == 2) {
        commandPoll.reset();
        if (listed && *listed) {
          dropUnlisted(**listed);
          notifyCommands(**listed);
        }
      } else if (chosen == 1) {
        pending.reset();
        offLoop = false;
        std::optional<TaskQueue> next;
        if (task && *task) {
          // A stop calls off the step's downloads and API requests (the own release's download).
          tethra::CancelScope scope(stopContext());
          step_ = "config check";
          next = (*task)->Run();
          step_ = "waiting";
        }
        if (next) {
          pending = next;
          offLoop = true;
          continue;
        }
        updating_.reset();
        const core::Duration now = cfg_->ConfigPollInterval().InForce;
        sub->SetPeriod(periodOf(now, now != interval), 0);
        ticks = sub->C();
        if (now != interval) {
          log::Printf("config poll interval changed from %s%s to %s%s", core::FormatDuration(interval),
                      interval == def ? "[default]" : "", core::FormatDuration(now), now == def ? "[default]" : "");
          interval = now;
        }
      } else {
        // A stop while the download phase runs: the programs waiting for the install decision
        // are answered no, and the chain is dropped.
        if (updating_) updating_->abort();
        updating_.reset();
        shutdown();
        break;
      }
    }
  } catch (...) {
    log::Warn(core::PanicText(std::current_exception()));
    if (sub) sub->Unsubscribe();
    throw;
  }
  sub->Unsubscribe();
  ticker->Stop();
  {
    std::lock_guard<std::mutex> status(statusMux_);
    running_ = false;
    {
      std::lock_guard<std::mutex> stop(stopMux_);
      stopping_ = false;
      phase_ = phase::kEnded;
    }
    log::Print("supervisor stopped");
    doneCh_.Close();
  }
}

}  // namespace ks::supervisor
