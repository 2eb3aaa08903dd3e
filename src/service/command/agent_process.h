// What the process commands share: the host-id argument of a process's command line, the
// identification of an agent instance's process, and waiting for a process to end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "provider/ps/process.h"
#include "service/command/failure.h"
#include "supervisor/supervisor.h"

namespace ks::service::command {

// The host id that the supervisor gave a process: among the arguments after the first, the first
// "--host-id=" followed by decimal digits (text after the digits ignored; a number that does not
// fit 64 bits is passed over). None when no argument has that form.
std::optional<uint64_t> hostIDArg(const std::vector<std::string>& args);

// Whether a process's executable base name names the agent: the agent name itself, or the agent
// name followed by ".exe", the name under which the program store installs every agent.
bool isAgentExecutable(const std::string& baseName, const std::string& agent);

// An identified process, or the failure of its identification.
struct Identified {
  std::shared_ptr<provider::ps::Process> process;
  Failure err;
};

// The process of the running instance of agent for host, checked to be that agent's process: its
// executable names the agent and its host-id argument is host. Failures start with prefix:
// "%s invalid host zero", "%s cannot find instance: %v", "%s nil instance", "%s cannot determine
// pid: %v", "%s pid is zero", "%s unable to find pid", "%s wrong process name %q", "%s bad host
// %d", "%s host not found". The process is held by its handle from here on, so a signal through it
// cannot reach a process that later got the same pid.
Identified identify(const Text& prefix, uint64_t host, const std::string& agent,
                    const std::shared_ptr<supervisor::Supervisor>& super);

// How long a killed process is given to end: 10 seconds. Tests shorten it; nothing else writes it.
extern core::Duration killWait;

// Waits until the process has ended, polling its handle every 10 ms, at most `bound`: then the
// error "process %d did not end within %s" (a process the system cannot finish, which must not
// hold the command thread and the stop). It never reaps the process: an agent of this supervisor
// is its instance manager's child, whose end the manager collects.
core::Error awaitEnd(provider::ps::Process& p, core::Duration bound);

}  // namespace ks::service::command
