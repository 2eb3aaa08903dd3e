/*
 * Supplies the process id; with ParentGone false, only signals end main's loop.
 */
#include <windows.h>

#include "demo_agent.h"

namespace demo_agent {

int Pid() { return static_cast<int>(::GetCurrentProcessId()); }

bool ParentGone() { return false; }

}  // namespace demo_agent
