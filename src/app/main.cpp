// The agent's entry point: start-up as far as it is built, the API client made and the
// prerequisites met.
#include <cstdio>

#include "app/common/common.h"
#include "app/startup/startup.h"
#include "core/exit.h"
#include "core/panic.h"
#include "core/uptime/uptime.h"
#include "discover/service/builtin.h"
#include "discover/service/registry.h"

int main() {
  ks::core::InstallPanicHandler();
  ks::app::Network net = ks::app::SetUpPlatform();
  ks::discover::Registry& drivers = ks::discover::TheRegistry();
  ks::discover::RegisterAllDrivers(drivers);
  ks::uptime::Start();

  std::shared_ptr<ks::app::config::AppOptions> appOpts = ks::app::startup(drivers, net);
  ks::app::common::CatchPanic([&] {
    std::fputs("ks-steward: start-up ends here: the lock file, the log output and everything after them are "
               "not built yet\n",
               stderr);
    ks::core::Exit(1);
  });
}
