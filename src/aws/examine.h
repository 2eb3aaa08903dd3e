// Credential diagnostics for log lines: which key variables and which credentials file the
// client would use. Only names and paths are read out, never the value of a key.
#pragma once

#include <string>

#include "aws/profile.h"

namespace ks::aws {

std::string ExamineEnvVars(const Env& env = ProcessEnv);

}  // namespace ks::aws
