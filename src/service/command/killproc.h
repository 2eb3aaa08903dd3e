// The remote command "killproc NAME HOST PID": kills the process PID when its executable's base
// name is NAME and, unless HOST is 0, its host-id argument is HOST. The agent of the notice plays
// no part.
#pragma once

#include "service/command/command.h"

namespace ks::service::command::killproc {

// A pid of 0 or below is refused ("invalid pid"): the system would take it for a process group.
// Every check and the kill go through the handle taken when the process was found. Success means
// that the process is gone: it was not there ("no such process", logged as "unable to find pid
// %d"), or it ended after the signal. A process that cannot be looked at ("unable to find pid %d:
// <reason>", access denied among them) or signalled, or that does not end, is the command's error.
Failure Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg);

// Signal 9, then waits for the end, at most killWait (agent_process.h). No error when the process
// is gone ("no such process" included); "failed to terminate process %d: <reason>" when the signal
// was refused (the process runs on and is not waited for); the wait's error when it did not end.
core::Error kill(provider::ps::Process& p);

}  // namespace ks::service::command::killproc
