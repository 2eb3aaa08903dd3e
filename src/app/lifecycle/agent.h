// The long-lived agent: start-up from the lock file on, the supervisor's run and the end.
#pragma once

#include <memory>

#include "app/config/options.h"

namespace ks::discover {
class Registry;
}

namespace ks::app {

// Runs the agent with the options start-up returned; ends the process (0 after a stop request,
// the start-up statuses otherwise). Main thread only.
[[noreturn]] void runAgent(std::shared_ptr<config::AppOptions> opts, discover::Registry& drivers);

}  // namespace ks::app
