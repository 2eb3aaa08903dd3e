// The shape that the process-based drivers share: a driver that hands its process-name finder
// the round's host options and its kind's agent set, and its registration (the finder's options
// merged into the driver's own, the registry entry, the finder given the entry's registrar).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "discover/drivers/common/host_agents.h"
#include "discover/service/registry.h"
#include "discover/util/procname/finder.h"

namespace ks::discover::drivers {

class FinderDriver : public Driver {
 public:
  // mode gives the host option "query-capture" and is asked once at the start of every round;
  // kind's HostAgents names the agents of each host found.
  FinderDriver(std::shared_ptr<procname::Finder> finder, const AgentKind& kind, std::function<std::string()> mode);

  // One search: the finder's Discover with {"query-capture": mode()} as the host options.
  void Discover() override;

  // The finder's agent-set callback: HostAgents of the kind; the pid is not looked at.
  core::Result<std::vector<Agent>> agents(int pid, const std::string& bindings, const StringMap& options) const;

  const std::shared_ptr<procname::Finder> finder;

 private:
  const AgentKind& kind_;
  const std::function<std::string()> mode_;
};

// Registers driver under name with its kind's two agents (metrics agent first) and the options
// own merged with the finder's ("daemon", "use-ipv4", "use-ipv6"), then gives the finder the
// registrar it got. A key in both is the panic "duplicate driver option: <key>".
void RegisterFinderDriver(Registry& registry, const std::string& name, const std::shared_ptr<FinderDriver>& driver,
                          const AgentKind& kind, DriverOpts own, bool hidden);

}  // namespace ks::discover::drivers
