// The MongoDB driver "mongo": mongod and mongos processes (the names in "drv-mongo-daemon"),
// each reported with the agents of the "sniff" mode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discover/drivers/common/finder_driver.h"

namespace ks::discover::mongo {

// The agents of a MongoDB host (drivers::HostAgents with the mongo agents; "slow-log" is refused).
core::Result<std::vector<Agent>> HostAgents(const std::string& bindings, const StringMap& options);

class mongoDriver : public drivers::FinderDriver {
 public:
  mongoDriver();
};

std::shared_ptr<mongoDriver> RegisterMongo(Registry& registry);

}  // namespace ks::discover::mongo
