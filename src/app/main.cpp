// The agent's entry point.
#include <cstdio>

#include "app/common/common.h"
#include "app/startup/startup.h"
#include "core/exit.h"
#include "core/panic.h"
#include "core/uptime/uptime.h"
#include "discover/service/builtin.h"
#include "discover/service/registry.h"
#include "provider/sys/signals.h"
#include "querycapture/initialize.h"
#include "sys/kernel/kernel.h"
#include "sys/limits.h"

int main() {
  ks::kernel::ShareOneHeap();
  ks::core::InstallPanicHandler();
  ks::querycapture::Initialize();
  ks::app::Network net = ks::app::SetUpPlatform();
  ks::discover::Registry& drivers = ks::discover::TheRegistry();
  ks::discover::RegisterAllDrivers(drivers);
  // Before any other thread starts: every thread inherits the blocked signals. Without room for
  // its thread (a full limit on threads and processes) the start has failed, and is tried again
  // by whatever restarts the program; a panic's status would keep it from being restarted.
  if (ks::core::Error err = ks::provider::sys::InterceptSignals()) {
    ks::app::displayln("ks-steward:", err);
    ks::core::Exit(1);
  }
  // Every agent holds descriptors here (its lock file, its process): the soft limit, often far
  // below the hard one, would stop a large host's agents.
  ks::sys::RaiseOpenFileLimit();
  ks::uptime::Start();

  std::shared_ptr<ks::app::config::AppOptions> appOpts = ks::app::startup(drivers, net);
  if (net.run) net.run(appOpts, drivers);
  ks::app::common::CatchPanic([&] {
    std::fputs("ks-steward: this build has no API client; start-up ends here\n", stderr);
    ks::core::Exit(1);
  });
}
