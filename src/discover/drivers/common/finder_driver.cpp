/*
 * Connects a process finder to one kind's agent set. Registration first gives the finder its
 * registrar; each Discover then passes the finder the host options and a callback that leads to
 * HostAgents.
 */
#include "discover/drivers/common/finder_driver.h"

namespace ks::discover::drivers {

// The driver keeps a reference to kind, not a copy, so kind must outlive it.
FinderDriver::FinderDriver(std::shared_ptr<procname::Finder> finder, const AgentKind& kind,
                           std::function<std::string()> mode)
    : finder(std::move(finder)), kind_(kind), mode_(std::move(mode)) {}

void FinderDriver::Discover() {
  const StringMap options{{"query-capture", mode_()}};
  finder->Discover([this](int pid, const std::string& bindings, const StringMap& opts) { return agents(pid, bindings, opts); },
                   options);
}

core::Result<std::vector<Agent>> FinderDriver::agents(int, const std::string& bindings,
                                                      const StringMap& options) const {
  return HostAgents(kind_, bindings, options);
}

void RegisterFinderDriver(Registry& registry, const std::string& name, const std::shared_ptr<FinderDriver>& driver,
                          const AgentKind& kind, DriverOpts own, bool hidden) {
  // The finder's options have to be merged before own is moved into the registry.
  own.Add(driver->finder->Options());
  auto registrar = registry.RegisterDriver(name, driver, {kind.metricsAgent, kind.queryAgent}, std::move(own), hidden);
  driver->finder->SetRegistrar(std::move(registrar));
}

}  // namespace ks::discover::drivers
