// The remote command "shutdown [BOOL]": stops the supervisor (valid only for the supervisor
// itself); the flag (true without an argument) goes to the supervisor's Stop.
#pragma once

#include "service/command/command.h"

namespace ks::service::command::shutdown {

// Asks for the stop with the reason "requested from API" and returns at once; the command's
// result is reported before the service itself is stopped.
Failure Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg);

}  // namespace ks::service::command::shutdown
