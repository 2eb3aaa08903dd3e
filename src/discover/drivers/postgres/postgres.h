// The PostgreSQL driver "pgsql": PostgreSQL servers (and the pgbouncer pooler) among the host's
// processes, found by the names in "drv-pgsql-daemon". A server's own worker processes carry the
// server's executable too; they are told apart by their parent, the server, and left out, so each
// server is reported once, through the process that holds its listening sockets. The agents follow
// the query-capture mode chosen by "drv-pgsql-query-capture" (sniff, poll or slow-log).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/value.h"
#include "discover/drivers/common/finder_driver.h"

namespace ks::discover::postgres {

// The agents of a PostgreSQL host (drivers::HostAgents with the pgsql agents; the statistics
// option is "enable-stat-stmts").
core::Result<std::vector<Agent>> HostAgents(const std::string& bindings, const StringMap& options);

// The parent-name check: false (leave the candidate out) exactly when its parent is "postgres".
bool validatorPpname(const std::string& parentName);

class pgsqlDriver : public drivers::FinderDriver {
 public:
  pgsqlDriver();
  // "drv-pgsql-query-capture": sniff (the default), poll or slow-log; read at every round.
  config::StringChoose queryCapture;
};

std::shared_ptr<pgsqlDriver> RegisterPostgres(Registry& registry);

}  // namespace ks::discover::postgres
