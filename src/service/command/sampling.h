// The remote command "sampling reset|enable" for a metrics agent. Asking the agent needs a link
// between the processes that this program does not have: once the agent's process is identified
// the command ends with "required IPC unsupported".
#pragma once

#include "service/command/command.h"

namespace ks::service::command::sampling {

// Every error starts with "sampling [AGENT HOST] [ARGS]:".
Failure Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg);

}  // namespace ks::service::command::sampling
