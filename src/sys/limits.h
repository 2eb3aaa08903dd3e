// The limit of open files (descriptors) of this process.
#pragma once

#include <cstdint>

#include "core/hook.h"

namespace ks::sys {

// The soft limit is the one in force; the hard one is as far as the process may raise it. 0 for
// both where the platform has no such limit (Windows).
struct OpenFileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// The limit now (the platform's own call; tests replace it).
extern core::Hook<OpenFileLimit()> GetOpenFileLimit;

// Raises the soft limit to the hard one (where the hard one is unlimited, to the most the system
// allows a process); the limit after. The limit stays as it was when it cannot be raised.
OpenFileLimit RaiseOpenFileLimit();

}  // namespace ks::sys
