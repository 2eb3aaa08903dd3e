// The supervisor: keeps the agent programs that the API assigns to this host installed at their
// releases and running, one managed instance per (agent program, target host). Start-up builds it
// once through NewSupervisor, starts it and waits for it to end; the signal thread, the remote
// shutdown command and a deactivated account stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config/views.h"
#include "core/error.h"
#include "core/hook.h"
#include "service/service.h"
#include "supervisor/instance/instance.h"

namespace ks::supervisor {

// What the supervisor reads of the options; it hands the same object on to its programs and
// instances as their views.
using Config = app::config::SupervisorConfig;

// Asks for an agent's pending remote commands to be fetched and run: (target host id, agent).
using CommandFunc = std::function<void(uint64_t host, const std::string& agent)>;
// Called on the poll thread right before and right after each agent-list request.
using ListHookFunc = std::function<void()>;
// Asks for the supervisor process to be replaced by the executable at path (its checksum and
// version, the forbid-restarts and health-check options). Start-up's never returns.
using RestartFunc = std::function<core::Error(const std::string& path, const std::string& checksum,
                                              const std::string& version, bool forbidRestarts, bool healthCheck)>;

// The reason of a stop request in its text form; none for a request without one.
using StopReason = std::optional<std::string>;

struct Options {
  // The operating-system host id.
  uint64_t HostID = 0;
  // The operating-system agents the supervisor runs (not its own name).
  std::vector<std::string> OsAgents;
  // Further agents it may run.
  std::vector<std::string> OtherAgents;
  // The checksum kind of programs: "md5" or "sha1".
  std::string Checksum;
  std::shared_ptr<supervisor::Config> Config;
  CommandFunc OnCommand;
  // May be empty: nothing is called.
  ListHookFunc BeforeList;
  ListHookFunc AfterList;
  RestartFunc Restart;
  // The background services, initialised and started by Start, stopped at the end of a run.
  std::shared_ptr<service::Collection> Services;
};

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // The read-only view of the instance of agent for host; the error "unknown instance" when there
  // is none. Safe from any thread.
  virtual core::Result<std::shared_ptr<instance::InstanceSafe>> GetInstance(uint64_t host, const std::string& agent) = 0;
  virtual uint64_t HostID() const = 0;
  // Whether the name is the program's own or one of the operating-system agents.
  virtual bool IsOsAgent(const std::string& name) const = 0;
  // Finds its own process, clears the download directory, makes its own program record, runs
  // the services' Init and Start phases and starts the main loop; returns when all that is done.
  // While running, a further call does nothing. A stop requested meanwhile (from another thread)
  // is served once Start has returned.
  virtual core::Error Start() = 0;
  // Asks the running supervisor to stop; only the first request of a run counts. Every instance
  // is killed either way; the flag and the reason come back through Wait. Returns at once; safe
  // from any thread.
  virtual void Stop(bool instances, StopReason reason) = 0;
  // Waits until the main loop has ended (at once when the supervisor never started), then gives
  // the flag and reason of the request that stopped it, or (false, none).
  virtual std::pair<bool, StopReason> Wait() = 0;
};

// newSupervisor: the supervisor of the options, built stopped. A checksum kind other than "md5"
// and "sha1" panics with "application error: unknown checksum type".
extern core::Hook<std::shared_ptr<Supervisor>(const Options&)> NewSupervisor;

}  // namespace ks::supervisor
