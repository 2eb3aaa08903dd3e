// The Elasticsearch driver "es", hidden and off unless "use-drv-es" is set: java processes whose
// command line names the Elasticsearch bootstrap class, reported through their one REST address
// (port 9200) with the agents of the "sniff" mode. The transport port 9300 is not looked at; a
// node without exactly one REST address on 9200 is left out, since no probe of other ports is
// made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discover/drivers/common/finder_driver.h"

namespace ks::discover::es {

// The agents of an Elasticsearch host (drivers::HostAgents with the es agents; "slow-log" is
// refused).
core::Result<std::vector<Agent>> HostAgents(const std::string& bindings, const StringMap& options);

// True when the arguments joined by blanks contain "org.elasticsearch.bootstrap.Elasticsearch".
bool validatorCmdline(const std::vector<std::string>& args);

// The bindings to report: the one address on port 9200 (with the bindings' namespace). Empty,
// with "multiple REST ports" for more than one such address, "non-std port in a namespace" for
// none in bindings with a namespace, and "REST validation failed" for none otherwise.
core::Result<std::string> validatorBindings(const std::string& bindings);

class esDriver : public drivers::FinderDriver {
 public:
  esDriver();
};

std::shared_ptr<esDriver> RegisterES(Registry& registry);

}  // namespace ks::discover::es
