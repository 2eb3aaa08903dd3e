// The command line and environment that an instance gives its agent at every start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "supervisor/instance/instance.h"
#include "sys/env/env.h"

namespace ks::supervisor::instance {

// The arguments after the program path: "--host-id=" and the host id in decimal, then, only when
// the configured list differs (as text) from defaultFiles, "--config-file=" and those of its
// files that exist, in order and joined with ",": each element of the configured list, with every
// occurrence of the supervisor's AppName replaced by the agent name, taken as it stands (no blanks
// trimmed) when a status query of it succeeds. No existing file: no "--config-file=".
std::vector<std::string> agentArgs(const Config& cfg, const std::string& defaultFiles, const std::string& agent,
                                   uint64_t host);

// The supervisor's environment as it is now, with "KS_LOCK_DIR" and "KS_LOG_DIR" set to the
// options' LockDir and LogDir (replacing variables of the same names).
std::shared_ptr<env::Environ> agentEnv(const Config& cfg);

}  // namespace ks::supervisor::instance
