// The remote command "killproc NAME HOST PID": kills the process PID when its executable's base
// name is NAME and, unless HOST is 0, its host-id argument is HOST. The agent of the notice plays
// no part.
#pragma once

#include "service/command/command.h"

namespace ks::service::command::killproc {

// A pid of 0 or below is refused ("invalid pid"): the system would take it for a process group.
// Every check and the kill go through the handle taken when the process was found. A process that
// is gone is no failure.
core::Error Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg);

// Signal 9, then waits for the end (not when the signal was refused: the process runs on);
// failures are WARN lines only.
void kill(provider::ps::Process& p);

}  // namespace ks::service::command::killproc
