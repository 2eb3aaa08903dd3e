// The remote command "fetchlog BYTES [ID]": uploads the last BYTES bytes of an agent's log file
// (the whole file when it is shorter) to the API under the log id ID (0 without one).
#pragma once

#include "service/command/command.h"

namespace ks::service::command::fetchlog {

// The file is the agent's log file (supervisor::instance::AgentLogFile) in the supervisor's
// "log-dir", or, for an agent other than the supervisor, in the "log-dir" of the agent's current
// configuration when that has one. An agent name holding a path separator or ".." is refused
// before the API is asked or any file is opened. The file is opened as OpenOwned opens one (a
// regular file of the superuser or the running user, no link, in a private directory); a file
// that breaks a rule is not sent ("error opening %s: %s", a path over 200 bytes shown by its start
// and its end, GivenEnds).
Failure Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg);

// The read position of the last count bytes of a file of size bytes: 0 when count reaches back
// past the start.
int64_t tailStart(int64_t size, uint64_t count);

}  // namespace ks::service::command::fetchlog
