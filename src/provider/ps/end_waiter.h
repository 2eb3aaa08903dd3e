// The end waiter: the threads that see the ends of every watched process, so that watching one
// more process costs no thread of its own. Linux: one thread over an epoll set of pidfds;
// Windows: WaitForMultipleObjects over the process handles and a wake event, at most 63 process
// handles per waiter thread (a thread is added when every one is full). The threads start with
// the first watch (a watch that finds no thread to be had fails, and the next tries again) and live
// as long as the process.
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.h"

namespace ks::provider::ps::platform {

// Calls fn once, on a waiter thread, when handle (a pidfd, a process handle) is signalled: the
// process has ended (a child is not collected by this). The waiter keeps a copy of the handle,
// so the caller may close its own at any time; fn is called all the same. fn must not block:
// longer work belongs on a thread of its own. An error when the handle cannot be copied or
// watched; fn is never called then.
core::Error WatchEnd(uintptr_t handle, std::function<void()> fn);

}  // namespace ks::provider::ps::platform
