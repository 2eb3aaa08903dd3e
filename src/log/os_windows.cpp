/*
 * Asks Windows for the process id at each call, uncached.
 */
#include <windows.h>

#include "log/os.h"

namespace ks::log::os {

int Pid() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace ks::log::os
