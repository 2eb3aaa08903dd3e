// The operating-system side of the log package.
#pragma once

namespace ks::log::os {

// The id of this process (cheap: callers may ask for every line).
int Pid();

}  // namespace ks::log::os
