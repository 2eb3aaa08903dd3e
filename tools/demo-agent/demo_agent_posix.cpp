/*
 * Detects the parent's end by the new parent id an orphan gets.
 */
#include <unistd.h>

#include "demo_agent.h"

namespace demo_agent {

int Pid() { return static_cast<int>(::getpid()); }

bool ParentGone() {
  // Set once, by the first call, so make that early.
  static const pid_t first = ::getppid();
  return ::getppid() != first;
}

}  // namespace demo_agent
