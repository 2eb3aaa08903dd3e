// The agent's entry point.
#include <cstdio>

#include "app/config/options.h"
#include "app/lists/lists.h"
#include "core/exit.h"
#include "core/panic.h"
#include "core/uptime/uptime.h"
#include "discover/service/builtin.h"
#include "discover/service/registry.h"

int main() {
  ks::core::InstallPanicHandler();
  ks::uptime::Start();
  ks::discover::Registry& drivers = ks::discover::TheRegistry();
  ks::discover::RegisterAllDrivers(drivers);

  auto [opts, err] = ks::app::config::Options(drivers);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    ks::core::Exit(2);
  }
  if (opts->AllKnownDrivers()) {
    ks::app::ShowAllDrivers(drivers);
    ks::core::Exit(0);
  }
  if (opts->AllKnownAgents()) {
    ks::app::ShowAllAgents(drivers);
    ks::core::Exit(0);
  }
  std::fputs("ks-steward: start-up is not built yet\n", stderr);
  ks::core::Exit(2);
}
