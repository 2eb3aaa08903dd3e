#include <windows.h>

#include <cstdlib>

#include "supervisor/fake_agent.h"
#include "w32/under_wine_windows.h"

namespace ks::supervisor::testing {

std::string FakeAgentExe() {
  std::string path = KS_FAKE_AGENT_EXE;
  // The build's path as Wine shows it: the root of the Linux file system is drive Z.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

void SetEnv(const std::string& key, const std::string& value) {
  // Both: the environment block that children inherit and the C library's copy.
  SetEnvironmentVariableA(key.c_str(), value.empty() ? nullptr : value.c_str());
  _putenv_s(key.c_str(), value.c_str());
}

}  // namespace ks::supervisor::testing

namespace ks::supervisor::testing {

std::map<std::string, std::string> withoutSystemVariables(std::map<std::string, std::string> env) {
  for (auto it = env.begin(); it != env.end();) {
    if (it->first == "SystemDrive" || it->first == "SystemRoot" || it->first.rfind("WINE", 0) == 0) {
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  return env;
}

bool StartsMayBeRefused() { return w32::UnderWine(); }

}  // namespace ks::supervisor::testing
