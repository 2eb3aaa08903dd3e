/*
 * Keeps the agent and driver name lists and prints two listings. SetupDrivers fills the derived
 * lists from the registry, and the accessors hand out references to them. The listings bypass
 * those lists and ask the registry directly, so they work before SetupDrivers has run.
 */
#include "app/lists/lists.h"

#include <algorithm>

#include "discover/service/registry.h"

namespace ks::app {
namespace {

std::vector<std::string> otherAgents;
std::vector<std::string> knownAgents;
std::vector<std::string> discoveryDrivers;

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // std::string compares by bytes (as unsigned char)
  return names;
}

// The flush pushes the lines out at once, whatever the caller does with the stream next.
void WriteLines(const std::vector<std::string>& names, std::FILE* out) {
  for (const auto& name : names) {
    std::fwrite(name.data(), 1, name.size(), out);
    std::fputc('\n', out);
  }
  std::fflush(out);
}

}  // namespace

const std::vector<std::string>& OsAgents() {
  static const std::vector<std::string> agents{"ks-steward", "ks-aggregator", "ks-os-metrics"};
  return agents;
}
const std::vector<std::string>& OtherAgents() { return otherAgents; }
const std::vector<std::string>& KnownAgents() { return knownAgents; }
const std::vector<std::string>& DiscoveryDrivers() { return discoveryDrivers; }

void SetupDrivers(const discover::Registry& drivers) {
  otherAgents = Sorted(drivers.Agents());
  // Needs otherAgents filled first. Assigning before appending replaces old content.
  knownAgents = OsAgents();
  knownAgents.insert(knownAgents.end(), otherAgents.begin(), otherAgents.end());
  discoveryDrivers = Sorted(drivers.Drivers());
}

void ShowAllAgents(const discover::Registry& drivers, std::FILE* out) {
  // Skips the first entry, "ks-steward", so the order in OsAgents matters here.
  std::vector<std::string> names(OsAgents().begin() + 1, OsAgents().end());
  for (auto& name : drivers.AllAgents()) names.push_back(std::move(name));
  WriteLines(Sorted(std::move(names)), out);
}

void ShowAllDrivers(const discover::Registry& drivers, std::FILE* out) { WriteLines(Sorted(drivers.AllDrivers()), out); }

}  // namespace ks::app
