// The platform halves of the demo agent (demo_agent_posix.cpp, demo_agent_windows.cpp); what the
// program does is described in demo_agent.cpp.
#pragma once

namespace demo_agent {

// This process's id.
int Pid();
// Whether the process that started this one has ended (POSIX: the parent id changed since the
// first call; Windows: never known, so false).
bool ParentGone();

}  // namespace demo_agent
