#include <unistd.h>

#include "log/os.h"

namespace ks::log::os {

int Pid() { return static_cast<int>(::getpid()); }

}  // namespace ks::log::os
