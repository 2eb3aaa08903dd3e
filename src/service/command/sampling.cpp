/*
 * Checks a sampling request in a fixed order (argument count, action, agent name, running process)
 * and answers with the first check that fails. No path returns success.
 */
#include "service/command/sampling.h"

#include "core/fmt.h"
#include "core/strings.h"
#include "service/command/agent_process.h"

namespace ks::service::command::sampling {

Failure Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
            const std::shared_ptr<supervisor::Supervisor>& super, const Config&) {
  const Text prefix = Textf("%s [%s %d] %v:", "sampling", agent, host, Given(args));
  if (args.size() != 1) return Failf("%s invalid arg count", prefix);
  if (args[0] != "reset" && args[0] != "enable") return Failf("%s invalid action", prefix);
  // "ks-db-metrics" passes; "ks-os-metrics" has the right start and end but is refused for its
  // "-os-".
  if (agent == "ks-steward" || !core::HasPrefix(agent, "ks-") || !core::HasSuffix(agent, "-metrics") ||
      agent.find("-os-") != std::string::npos) {
    return Failf("%s invalid agent", prefix);
  }
  if (Failure err = identify(prefix, host, agent, super).err) return err;
  return Failf("%s required IPC unsupported", prefix);
}

}  // namespace ks::service::command::sampling
