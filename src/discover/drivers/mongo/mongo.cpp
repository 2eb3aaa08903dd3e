/*
 * Supplies the MongoDB driver by giving the shared finder driver its process names, its agent set
 * and a capture mode fixed at "sniff".
 */
#include "discover/drivers/mongo/mongo.h"

namespace ks::discover::mongo {

core::Result<std::vector<Agent>> HostAgents(const std::string& bindings, const StringMap& options) {
  return drivers::HostAgents(drivers::kMongoAgents, bindings, options);
}

mongoDriver::mongoDriver()
    : FinderDriver(procname::NewFinder("MongoDB", {"mongod", "mongos"}), drivers::kMongoAgents,
                   [] { return std::string("sniff"); }) {}

std::shared_ptr<mongoDriver> RegisterMongo(Registry& registry) {
  auto d = std::make_shared<mongoDriver>();
  // The option set is empty because the constructor fixes the mode, which leaves nothing to
  // choose.
  drivers::RegisterFinderDriver(registry, "mongo", d, drivers::kMongoAgents, {}, false);
  return d;
}

}  // namespace ks::discover::mongo
