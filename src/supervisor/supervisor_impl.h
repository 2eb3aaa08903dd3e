// The supervisor's record and the types of its poll chain. Included by the supervisor's own
// sources and its tests only.
//
// Threads: start-up's main thread (construction, Start, Wait); the signal and command threads
// (Stop, GetInstance); the main loop, which alone changes the instance and program maps after
// Start; the poll's agent-list read on a worker (workers()), which reads only what construction set
// (and notes the refusals it said, under their lock).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <atomic>

#include "checksum/checksum.h"
#include "core/chan.h"
#include "core/hook.h"
#include "provider/api/services.h"
#include "supervisor/program/program.h"
#include "supervisor/supervisor.h"
#include "supervisor/workers.h"
#include "tethra/context.h"

namespace ks::supervisor {

// The key of an agent instance.
struct instanceID {
  std::string agent;
  uint64_t host = 0;
  friend auto operator<=>(const instanceID&, const instanceID&) = default;
};

// The desired instances and releases of one poll.
struct configSpec {
  std::set<instanceID> instances;
  std::map<std::string, program::Spec> programs;
  // The supervisor's own release.
  std::optional<program::Spec> super;
};

// The desired state of one poll, as the agent-list intake builds it.
struct apiConfig {
  configSpec config;
  std::vector<instanceID> restarts;
  std::vector<instanceID> commands;
  bool restartSuper = false;
  bool commandSuper = false;
  bool runningSuper = false;
  bool partial = false;

  // Take one entry of the list into the desired state; the error when it is rejected (and then
  // it leaves no trace).
  core::Error loadSupervisor(const apiclient::Agent& entry);
  core::Error loadInstance(const apiclient::Agent& entry);
};

// The error of the own-release check.
struct superConfigError {
  // "update failed" or "restart failed".
  std::string message;
  core::Error err;
  // The own executable was replaced during this check.
  bool updateReq = false;
  std::string Text() const;
};

class updateController;
struct recordHold;
class abortedUpdate;

// How long a stop waits for the agents' ends (the kill's forced kill comes after 6 s), and then
// for the services to stop.
inline constexpr core::Duration kStopWait = std::chrono::seconds(10);
// How long Wait gives the main loop, after a stop request, to end its step and stop (30 s;
// tests override it while no supervisor runs).
extern core::Hook<core::Duration()> loopStopWait;

// Waits for each death signal until the deadline; a WARN "<during>: gave up waiting for the end
// of <what>" for each that was not raised by then.
void awaitDeaths(const std::vector<std::pair<std::string, process::DeathSignal>>& deaths, core::SteadyTime deadline,
                 const char* during);

// The own entry's LastSeen of the previous accepted poll (0 before the first); poll thread only.
extern uint32_t lastLastSeen;

class configTask;
// The queue on which the next step of a chain arrives (room for one).
using TaskQueue = core::Chan<std::shared_ptr<configTask>>;

// One step of a poll chain: does its work and returns the queue of the next step, or none when
// the chain ends.
class configTask {
 public:
  virtual ~configTask() = default;
  virtual std::optional<TaskQueue> Run() = 0;
};

// A plain function as a step; an empty function ends the chain.
class configFn final : public configTask {
 public:
  explicit configFn(std::function<std::optional<TaskQueue>()> fn) : fn_(std::move(fn)) {}
  std::optional<TaskQueue> Run() override { return fn_ ? fn_() : std::nullopt; }

 private:
  std::function<std::optional<TaskQueue>()> fn_;
};

// The answer of a commands-only list read: the desired state read, or null when the read was
// dropped (room for one).
using CommandPoll = core::Chan<std::shared_ptr<const apiConfig>>;

class supervisor final : public Supervisor, public std::enable_shared_from_this<supervisor> {
 public:
  explicit supervisor(const Options& opts);
  ~supervisor() override;

  core::Result<std::shared_ptr<instance::InstanceSafe>> GetInstance(uint64_t host, const std::string& agent) override;
  uint64_t HostID() const override { return hostID_; }
  bool IsOsAgent(const std::string& name) const override { return osAgents_.count(name) > 0; }
  core::Error Start() override;
  void Stop(bool instances, StopReason reason) override;
  std::pair<bool, StopReason> Wait() override;

  // The agent-list read of one poll: the desired state, or none when the poll is dropped.
  std::optional<apiConfig> readAPIConfig();
  // Starts a poll on a thread of its own; its first task arrives on the returned queue.
  TaskQueue requestAPIConfig();
  // While an update's download phase holds the chain (for as long as a download takes), a tick
  // reads the agent list again on a thread of its own for its commands only: the list's answer
  // arrives on the returned queue, and the main loop hands its pending commands to the command
  // hook (notifyCommands). Nothing else of that list is applied; the next chain does that.
  CommandPoll requestCommands();
  // Calls the command hook for the supervisor itself when the list says it has commands pending
  // (or is empty, as checkConfig does), and for each listed instance with commands pending that
  // exists already. Main loop only.
  void notifyCommands(const apiConfig& listed);
  // The reconciliation step of a chain with the desired state.
  std::optional<TaskQueue> checkConfig(const apiConfig& desired);
  // The instances named that are in the maps, with their keys.
  std::vector<std::pair<instanceID, std::shared_ptr<instance::Instance>>> instancesNamed(const std::vector<instanceID>& ids);
  // CallOff on each instance named (those in the maps).
  void callOff(const std::vector<instanceID>& ids);
  // Kills the instances named (those still in the maps), all before anything waits: each start
  // under way is called off, each pause and lock wait ended, each agent sent its kill. Their
  // death signals, by name, to wait for together; the instances stay in the maps.
  std::vector<std::pair<std::string, process::DeathSignal>> killInstances(const std::vector<instanceID>& ids);
  // killInstances for instances that callOff has called off already: only the kills are sent.
  std::vector<std::pair<std::string, process::DeathSignal>> killCalledOff(const std::vector<instanceID>& ids);
  // Takes the instance out of the maps (and its program when no instance is left); none when
  // there is no such instance. It does not stop the instance.
  std::shared_ptr<instance::Instance> removeInstance(const std::string& agent, uint64_t host);
  // Stores a new instance of agent for host (and its program record when it is the first).
  std::shared_ptr<instance::Instance> addInstance(const std::string& agent, uint64_t host,
                                                  std::shared_ptr<process::Process> proc);
  // The own-release check of a poll.
  std::optional<superConfigError> checkSuperConfig(const program::Spec& spec, bool restart);
  // Kills the agent processes that no instance owns; their death signals.
  std::vector<process::DeathSignal> lookupUnmanaged();
  // The executable paths of the names in the directory (its links resolved).
  static std::vector<std::string> fullPath(const std::string& dir, const std::vector<std::string>& names);
  // The pids of the instances' processes (of those managed and running).
  std::set<int> instancePids();
  // The instances named whose program has a release installed (on the download-phase thread:
  // the update controller manages them, so that they run it while the poll's update is under way;
  // the completion step manages every instance after it).
  std::vector<std::shared_ptr<instance::Instance>> installedOf(const std::vector<instanceID>& ids);
  // The keys of every instance in the maps.
  std::vector<instanceID> instanceIDs();
  // The instances of the named agents.
  std::vector<std::shared_ptr<instance::Instance>> instancesOf(const std::vector<std::string>& agents);
  // Manage, respectively Unmanage, on every instance (Manage on none once a stop was asked for,
  // nor on an instance a later list dropped).
  void manage();
  // Manage on the instance when it is still in the maps and no later list dropped it (the
  // update's steps, on their thread, which may run after a list read for its commands has
  // removed it).
  void manageListed(const std::shared_ptr<instance::Instance>& inst);
  // A list read for its commands alone while an update's downloads run: the instances it no
  // longer names are called off and sent their kills at once, whatever step is under way, and
  // nothing manages them again; the next chain takes them out of the maps (its update waits for
  // their ends). Main loop only.
  void dropUnlisted(const apiConfig& listed);
  void unmanage();
  // The (name, record) pairs of the program map.
  std::vector<std::pair<std::string, std::shared_ptr<program::Program>>> programList();

  // The agents this supervisor knows, operating-system agents first.
  const std::vector<std::string>& agents() const { return agents_; }

  // The threads of the agent-list reads and of an update's download phase.
  Workers& workers() { return workers_; }

 private:
  struct stopData {
    StopReason reason;
    bool instances = false;
  };

  void mainLoop();
  void shutdown();
  // Logs an error once per number of desired agents when they need more open files than the
  // process may hold (main loop only).
  void checkFileLimit(size_t agents);
  // The completion step of a poll's update.
  void complete(const std::set<instanceID>& pending, const apiConfig& desired, const std::vector<instanceID>& updated);

  // The update of the chain that runs (main loop only); a stop served meanwhile aborts it.
  std::shared_ptr<updateController> updating_;
  // The desired checksum for which a running image outside the install path was last reported
  // (main loop only), so that the line comes once per release, not at every poll.
  std::string foreignImageNoted_;
  // The pids of the agent processes of another install that the last look for unmanaged ones left
  // alone (main loop only), so that each is told once while it runs.
  std::set<int> otherInstalls_;
  // The number of desired agents for which the open-file limit was last reported (main loop only).
  size_t fileLimitNoted_ = 0;
  // The digest of the refused entries of the agent list last said (empty: none), so that the
  // same refusals are not said again at every poll (the agent-list reads, under its lock).
  std::mutex refusalsMux_;
  std::vector<uint8_t> refusalsNoted_;
  // The digest of the running image, once it was read (main loop only).
  std::optional<std::vector<uint8_t>> runningDigest_;
  // A committed update's backups are still in the install directory (Windows: an agent ran the
  // release before from one): each poll removes those that are free (main loop only).
  bool backupsLeft_ = false;
  // The hold of updates whose record could not be written (main loop only).
  std::shared_ptr<recordHold> recordHold_;
  // Why the last update was aborted (any thread).
  std::shared_ptr<abortedUpdate> abortedUpdate_;

  const uint64_t hostID_;
  std::vector<std::string> agents_;
  std::set<std::string> osAgents_;
  std::shared_ptr<Config> cfg_;
  CommandFunc doCommand_;
  RestartFunc doRestart_;
  ListHookFunc beforeList_;
  ListHookFunc afterList_;
  std::shared_ptr<service::Collection> services_;
  std::shared_ptr<const checksum::HashFactory> hashFactory_;
  std::shared_ptr<process::Process> proc_;
  std::shared_ptr<program::Program> prg_;

  // Guards instances_ and programs_ (taken by the main loop for every change, and by readers on
  // other threads).
  std::mutex mapMux_;
  std::map<instanceID, std::shared_ptr<instance::Instance>> instances_;
  std::map<std::string, std::shared_ptr<program::Program>> programs_;
  // The instances of the maps that a list read for its commands dropped (dropUnlisted).
  std::set<instanceID> dropped_;

  // Guards running_ and doneCh_; Start holds it throughout, so Starts are served one at a time.
  std::mutex statusMux_;
  bool running_ = false;
  core::Latch doneCh_;

  // Where a run stands, for Stop: a request while built or running is recorded (one made before
  // or during Start is served once the loop runs); one after the loop ended is ignored.
  enum class phase { kBuilt, kRunning, kEnded };
  // Guards phase_, stopping_ and stopInfo_, and the post on stopCh_. Never held while waiting,
  // so Stop returns at once in every phase, also while Start runs.
  std::mutex stopMux_;
  phase phase_ = phase::kBuilt;
  bool stopping_ = false;
  std::optional<stopData> stopInfo_;
  core::Chan<bool> stopCh_{1};
  // Cancelled by the stop request: the chain's downloads and API requests run under it.
  tethra::ContextPtr stopCtx_ = tethra::Context::New();
  core::Latch stopLatch_;

 public:
  tethra::ContextPtr stopContext() {
    std::lock_guard<std::mutex> lock(stopMux_);
    return stopCtx_;
  }
  // Raised with the stop request, like stopContext.
  core::Latch stopLatch() {
    std::lock_guard<std::mutex> lock(stopMux_);
    return stopLatch_;
  }

 private:
  // What the main loop is doing, for the stop's warning when it does not end.
  std::atomic<const char*> step_{"waiting"};
  Workers workers_;
};

}  // namespace ks::supervisor
