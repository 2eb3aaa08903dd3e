// The MySQL driver "mysql": MySQL and MariaDB servers among the host's processes, found by the
// names in "drv-mysql-daemon" (by default mysqld, and mariadbd, the name under which MariaDB
// installs and starts its server). Every server that listens on TCP is reported with the agents
// of the query-capture mode chosen by "drv-mysql-query-capture" (sniff, poll or slow-log).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/value.h"
#include "discover/drivers/common/finder_driver.h"

namespace ks::discover::mysql {

// The agents of a MySQL host reported with bindings and options (drivers::HostAgents with the
// MySQL agents): "poll" gives ks-mysql-metrics with "enable-perf-schema" "true"; "sniff" the
// metrics and the query agent; "slow-log" the metrics agent with "enable-perf-schema" "false" and
// "slow-log-source".
core::Result<std::vector<Agent>> HostAgents(const std::string& bindings, const StringMap& options);

class mysqlDriver : public drivers::FinderDriver {
 public:
  mysqlDriver();
  // "drv-mysql-query-capture": sniff (the default), poll or slow-log; read at every round.
  config::StringChoose queryCapture;
};

// Registers the driver, shown and switched on, with its options; returns it.
std::shared_ptr<mysqlDriver> RegisterMySQL(Registry& registry);

}  // namespace ks::discover::mysql
