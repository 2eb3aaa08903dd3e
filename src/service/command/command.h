// The command service: runs the remote commands that the API queues for the agents of this host
// (the supervisor itself included). The supervisor's command hook is Notify; for each notice the
// service's one command thread fetches the agent's queued commands, runs them one after the other
// in the order of the list through the command table, and reports each result back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "app/config/options.h"
#include "core/error.h"
#include "core/hook.h"
#include "service/command/failure.h"
#include "service/service.h"
#include "supervisor/supervisor.h"

namespace ks::service::command {

// The whole options object, handed to every command.
using Config = app::config::AppOptions;

// One command: (host id and agent of the notice, the fields after the command's name, the
// supervisor, the options). None for success; the failure's message is the command's result, its
// shown text goes into the log. Runs on the command thread.
using CommandFunc = std::function<Failure(uint64_t host, const std::string& agent,
                                              const std::vector<std::string>& args,
                                              const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg)>;

// The command table: "fetchlog", "killproc", "sampling", "shutdown" and "stacktrace".
const std::map<std::string, CommandFunc>& Commands();

class CommandService : public Service {
 public:
  // Logs only.
  void Init() override = 0;
  // Queues a notice for the agent of host without waiting (10 places; a notice that finds them
  // full is dropped with a WARN line). Called on the supervisor's main loop; notices may come
  // before Start and while stopped, and wait for the command thread.
  virtual void Notify(uint64_t host, const std::string& agent) = 0;
  // The supervisor the commands act on; set before Start.
  virtual void SetSupervisor(std::shared_ptr<supervisor::Supervisor> super) = 0;
  // Starts the command thread unless it runs.
  void Start() override = 0;
  // Waits until the command thread has finished the notice in hand (every command of it run and
  // reported), then ends it. Notices still queued stay for a later Start.
  void Stop() override = 0;
};

// newCommandSvc: the service, not started, without a supervisor.
extern core::Hook<std::shared_ptr<CommandService>(std::shared_ptr<Config> cfg)> NewCommandSvc;

// Runs one command text for the agent of host through the table and reports its result to the
// API. A text of more than 64 KiB is refused before it is split ("command too long: %d bytes, at
// most 65536"); one without a field (empty or blank) is answered "empty command".
void run(uint64_t host, const std::string& agent, apiclient::Command cmd,
         const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg);

}  // namespace ks::service::command
