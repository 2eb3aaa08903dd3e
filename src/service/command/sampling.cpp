#include "service/command/sampling.h"

#include "core/fmt.h"
#include "core/strings.h"
#include "service/command/agent_process.h"

namespace ks::service::command::sampling {

core::Error Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
                const std::shared_ptr<supervisor::Supervisor>& super, const Config&) {
  const std::string prefix = core::Sprintf("%s [%s %d] %v:", "sampling", agent, host, args);
  if (args.size() != 1) return core::Errorf("%s invalid arg count", prefix);
  if (args[0] != "reset" && args[0] != "enable") return core::Errorf("%s invalid action", prefix);
  if (agent == "ks-steward" || !core::HasPrefix(agent, "ks-") || !core::HasSuffix(agent, "-metrics") ||
      agent.find("-os-") != std::string::npos) {
    return core::Errorf("%s invalid agent", prefix);
  }
  if (core::Error err = identify(prefix, host, agent, super).err) return err;
  return core::Errorf("%s required IPC unsupported", prefix);
}

}  // namespace ks::service::command::sampling
