/*
 * Sets up the shared finder driver for PostgreSQL: process names, a check on the parent's name,
 * the agent set and a configurable capture mode.
 */
#include "discover/drivers/postgres/postgres.h"

namespace ks::discover::postgres {

core::Result<std::vector<Agent>> HostAgents(const std::string& bindings, const StringMap& options) {
  return drivers::HostAgents(drivers::kPostgresAgents, bindings, options);
}

// Compares the whole name: a candidate started by "systemd" is kept, one whose parent is
// "postgres" is dropped.
bool validatorPpname(const std::string& parentName) { return parentName != "postgres"; }

// The mode callback captures this and queryCapture is initialised after the base, so the callback
// may be called only on a finished object.
pgsqlDriver::pgsqlDriver()
    : FinderDriver(procname::NewFinder("PostgreSQL",
                                       {"postgres", "postmaster", "pgbouncer", "edb-postgres", "edb-postmaster"},
                                       validatorPpname),
                   drivers::kPostgresAgents, [this] { return queryCapture.String(); }),
      queryCapture(config::NewStringChoose("sniff", {"poll", "slow-log"})) {}

std::shared_ptr<pgsqlDriver> RegisterPostgres(Registry& registry) {
  auto d = std::make_shared<pgsqlDriver>();
  DriverOpts opts{{"query-capture",
                   {"Default to 'sniff' or 'poll' or 'slow-log' to capture PostgreSQL queries", &d->queryCapture, false,
                    false}}};
  drivers::RegisterFinderDriver(registry, "pgsql", d, drivers::kPostgresAgents, std::move(opts), false);
  return d;
}

}  // namespace ks::discover::postgres
