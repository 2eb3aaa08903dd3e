// The Cassandra driver "cstar": finds Cassandra (and Scylla) servers among the host's processes
// named "java" and reports each with the one address on which it speaks the native protocol.
//
// A process is a candidate when its command line names a Cassandra server jar (or its first
// argument is a Scylla executable). Of its listening addresses, one on port 9042 is taken as it
// is; the server's other well-known ports are ignored; any other port is confirmed by the CQL
// probe (probe.h), one address after another, the first that answers SUPPORTED winning.
//
// Runs only inside a discovery round, on the round's thread: no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "discover/drivers/common/finder_driver.h"
#include "discover/service/registry.h"
#include "discover/util/procname/finder.h"

namespace ks::discover {
class Registry;
}

namespace ks::discover::cstar {

// The finder's command-line validator: accepts a first argument ending in "scylla", or a command
// line (arguments joined by blanks) naming a Cassandra server jar; a Cassandra command line
// without a Jolokia agent jar is logged "found Cassandra without Jolokia jar".
bool validatorCmdline(const std::vector<std::string>& args);

// The finder's bindings validator: the single native-protocol address with the bindings'
// namespace, or "" with the reason ("multiple CQL ports", "non-std port in a namespace",
// "CQL validation failed").
core::Result<std::string> validatorBindings(const std::string& bindings);

class cstarDriver : public drivers::FinderDriver {
 public:
  // Its finder, handed the host options {"query-capture": "sniff"} and the Cassandra agent set.
  cstarDriver();
};

// Registers the driver (agents ks-cstar-metrics, ks-cstar-query; the finder's options); returns it.
std::shared_ptr<cstarDriver> RegisterCstar(Registry& registry);

}  // namespace ks::discover::cstar
