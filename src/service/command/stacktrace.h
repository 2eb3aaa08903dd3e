// The remote command "stacktrace": makes an agent's process write its stack trace and end; its
// instance manager then starts it again. The agent's standard error is its log file (see
// supervisor::instance::NewInstance), so the trace is kept there.
#pragma once

#include "service/command/command.h"

namespace ks::service::command::stacktrace {

// Every error starts with "stacktrace [AGENT HOST]:". Blocks the command thread for about three
// seconds after the abort signal.
Failure Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg);

// The abort signal, three seconds (the Sleep hook) for the trace to be written, and on every way
// out signal 9 and the wait for the end. The abort signal's error, if any, is the result (on
// Windows, where there is none to send, always).
core::Error dump(provider::ps::Process& p);

}  // namespace ks::service::command::stacktrace
