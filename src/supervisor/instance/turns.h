// The threads that carry the instance managers' steps, however many instances there are.
//
// A manager holds a thread only for a step: taking its lock file, collecting its agent's end,
// deciding its back-off, starting its agent. Between steps it waits on the clock or on the end
// waiter and holds none, so that thousands of instances waiting for their starts or sitting out
// their back-offs cost no task of the system's (a host's limit on tasks is left to the agents
// that fit it). At most kTurnThreads steps run at once. The starts of one program run in a lane
// of their own, one at a time: the starts of one program never hold more than one of those
// threads among them, and one that hangs (an exec from a hung network file system) holds up only
// its own program's starts. The threads, once started, are kept.
#pragma once

#include <cstddef>
#include <functional>

namespace ks::supervisor::instance {

inline constexpr size_t kTurnThreads = 4;

// Runs job on a turn thread, in the order posted; with a lane (a program's record), only once
// every job of that lane posted before it has ended, never beside one of them. Returns at once:
// when no thread can be had (a limit on threads or tasks), the jobs wait and a thread is asked for
// again every second (the refusal said once while it lasts). job must not throw.
void PostTurn(std::function<void()> job, const void* lane = nullptr);

}  // namespace ks::supervisor::instance
