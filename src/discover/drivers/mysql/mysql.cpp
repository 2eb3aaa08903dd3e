/*
 * Joins the shared finder driver to the MySQL process names and agents, with a capture mode that
 * is read through a callback and so stays configurable.
 */
#include "discover/drivers/mysql/mysql.h"

namespace ks::discover::mysql {

core::Result<std::vector<Agent>> HostAgents(const std::string& bindings, const StringMap& options) {
  return drivers::HostAgents(drivers::kMySQLAgents, bindings, options);
}

// The base is built before queryCapture, so the callback must not run until construction is over.
mysqlDriver::mysqlDriver()
    : FinderDriver(procname::NewFinder("MySQL", {"mysqld", "mariadbd"}), drivers::kMySQLAgents,
                   [this] { return queryCapture.String(); }),
      queryCapture(config::NewStringChoose("sniff", {"poll", "slow-log"})) {}

std::shared_ptr<mysqlDriver> RegisterMySQL(Registry& registry) {
  auto d = std::make_shared<mysqlDriver>();
  // The option points into the driver object, so the driver must live as long as the option can be
  // written.
  DriverOpts opts{{"query-capture",
                   {"Default to 'sniff', 'poll' or 'slow-log' to capture MySQL queries", &d->queryCapture, false, false}}};
  drivers::RegisterFinderDriver(registry, "mysql", d, drivers::kMySQLAgents, std::move(opts), false);
  return d;
}

}  // namespace ks::discover::mysql
