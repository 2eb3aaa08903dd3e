// Agent instances: one agent program kept running for one target host. While managed, an
// instance's manager takes the instance's lock file, starts the agent, waits for its end and
// starts it again after a back-off. The manager holds a thread only while it changes the
// instance's state: while the agent runs, the host layer's end waiter watches it. The supervisor's core works against the interfaces here;
// the instances themselves come from NewInstance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/config/views.h"
#include "core/error.h"
#include "core/hook.h"
#include "supervisor/process/process.h"
#include "supervisor/program/program.h"

namespace ks::supervisor::instance {

// What an instance reads of the options: AppName, ConfigFiles, LockDir, LockPollInterval
// (milliseconds), LogDir, in that order.
using Config = app::config::InstanceConfig;

// The read-only view of an instance that the supervisor hands to the remote commands. Safe from
// any thread.
class InstanceSafe {
 public:
  virtual ~InstanceSafe() = default;
  virtual uint64_t HostID() const = 0;
  virtual bool Managed() = 0;
  virtual std::string Name() const = 0;
  // The pid of the agent process while managed; the error "unmanaged" otherwise.
  virtual core::Result<int> Pid() = 0;
};

// An instance, also an UpdateSubscriber of its program: ProgramUpdated restarts its agent, and
// starts it at once when it is between two starts (a back-off pause, or no release installed
// yet). Safe from any thread.
class Instance : public InstanceSafe, public program::UpdateSubscriber {
 public:
  // The first half of Kill, for the removal of many instances at once: unmanages the instance
  // for good (until a Manage) and calls off a start under way, its pause or its lock wait; says
  // nothing and sends no kill. Kill follows.
  virtual void CallOff() = 0;
  // Unmanages the instance and kills its agent: the death signal of that kill, or none when the
  // instance has no process. Wait only on a signal that was returned.
  virtual std::optional<process::DeathSignal> Kill() = 0;
  // Keeps the agent running: starts a manager unless one runs.
  virtual void Manage() = 0;
  // Asks for the agent to be killed and started again by its manager.
  virtual void Restart() = 0;
  // The manager leaves at its next check; the agent is left running.
  virtual void Unmanage() = 0;
};

// An instance of the agent for the target host, of the program record, with the process given
// (or none), unmanaged and without a manager. osAgent: the agent is one of the operating-system
// agents (it picks the agent's log file, AgentLogFile). Each start of the agent appends its
// standard error to that log file in LogDir (the null device when the file cannot be opened: the
// directory is not private, or a link or anything but a regular file lies at the name), so
// that what the agent writes there as it ends (a stack trace on abort) is kept.
extern core::Hook<std::shared_ptr<Instance>(const std::string& agent, uint64_t host, std::shared_ptr<program::Program> prg,
                                            std::shared_ptr<process::Process> proc, std::shared_ptr<const Config> cfg,
                                            bool osAgent)>
    NewInstance;

// The log file of an agent in dir: "<agent>.log" for the program itself and the operating-system
// agents, "<agent>_<host>.log" for every other agent (such as ks-mysql-metrics_1234.log).
std::string AgentLogFile(const std::string& dir, const std::string& agent, uint64_t host, bool osAgent);

}  // namespace ks::supervisor::instance
