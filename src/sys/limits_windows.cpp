// Open-file limits on Windows: a process's handles have no limit of this kind.
#include "sys/limits.h"

namespace ks::sys {

core::Hook<OpenFileLimit()> GetOpenFileLimit([] { return OpenFileLimit{}; });

OpenFileLimit RaiseOpenFileLimit() { return {}; }

}  // namespace ks::sys
