/*
 * Supplies the POSIX side of the fake agent helpers, where the build's path and the environment
 * map need no conversion.
 */
#include <stdlib.h>

#include "supervisor/fake_agent.h"

namespace ks::supervisor::testing {

std::string FakeAgentExe() { return KS_FAKE_AGENT_EXE; }

void SetEnv(const std::string& key, const std::string& value) {
  if (value.empty()) {
    unsetenv(key.c_str());
  } else {
    // The 1 lets a new value replace an old one.
    setenv(key.c_str(), value.c_str(), 1);
  }
}

}  // namespace ks::supervisor::testing

namespace ks::supervisor::testing {

std::map<std::string, std::string> withoutSystemVariables(std::map<std::string, std::string> env) { return env; }

bool StartsMayBeRefused() { return false; }

}  // namespace ks::supervisor::testing
