// The program's agent and driver lists: the fixed operating-system agents, and those derived from
// the driver registry once the options are read; and the two listings of the informational
// options "all-known-agents" and "all-known-drivers".
//
// The derived lists are empty until SetupDrivers runs, once on the main thread during start-up,
// and never change afterwards; threads started later may read them freely.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ks::discover {
class Registry;
}

namespace ks::app {

// "ks-steward" (this program), "ks-aggregator", "ks-os-metrics", in this order.
const std::vector<std::string>& OsAgents();
// The agents of the drivers in use, each once, sorted by bytes.
const std::vector<std::string>& OtherAgents();
// OsAgents followed by OtherAgents.
const std::vector<std::string>& KnownAgents();
// The drivers in use, sorted by bytes.
const std::vector<std::string>& DiscoveryDrivers();

// Fills the derived lists from the registry; after the options (the drivers' "use-drv-" switches
// among them) are read and those from the API applied.
void SetupDrivers(const discover::Registry& drivers);

// Every agent program this program knows of, hidden drivers' included, this program itself only
// when a driver declares it: sorted by bytes, one a line.
void ShowAllAgents(const discover::Registry& drivers, std::FILE* out = stdout);
// Every registered driver's name, hidden ones included, sorted by bytes, one a line.
void ShowAllDrivers(const discover::Registry& drivers, std::FILE* out = stdout);

}  // namespace ks::app
