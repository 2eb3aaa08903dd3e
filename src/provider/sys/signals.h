// Process signals as queue values: the program's one way of hearing interrupt, quit, terminate
// and hang-up.
//
// InterceptSignals runs first in main, before any other thread starts (threads inherit what it
// sets): on Linux it blocks interrupt, quit, terminate and hang-up, and the end of a child
// (SIGCHLD), in every thread and waits for them with sigwait on a thread of its own, and it ignores
// broken pipes (a write to a closed socket is an error, not the end of the process). A hang-up
// that the program was started with ignored (nohup) is left ignored. Children get the default
// dispositions and an empty mask back (the process provider's start). Until a queue is registered
// for a signal, the signal does what it would do by default: it ends the process (SIGCHLD: it is
// dropped). When the signal thread cannot start (a full limit on threads and processes), the
// signals are left to do what they do by default and the error is returned: the program has
// failed to start, which whatever restarts it tries again.
//
// On Windows the console's Ctrl-C and Ctrl-Break arrive as interrupt; nothing else is delivered
// (closing the console, logging off and shutting down are left to the system's handler, which ends
// the process).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/hook.h"

namespace ks::provider::sys {

inline constexpr int kSigHangup = 1;
inline constexpr int kSigInterrupt = 2;
inline constexpr int kSigQuit = 3;
inline constexpr int kSigTerminate = 15;

core::Error InterceptSignals();

// Registers the handler for the signals (of the four above; on Linux also SIGCHLD, which the
// process provider takes), replacing an earlier one. It is called with the signal's number on the
// signal thread, one signal at a time: while it runs, a further signal waits, and one of a kind
// already waiting is merged into it (on Windows the thread the system makes for the console's
// event only wakes the signal thread). The registration is never undone.
extern core::Hook<void(std::function<void(int)>, std::vector<int>)> HandleSignals;

// "hangup", "interrupt", "quit", "terminated", or "signal N".
std::string SignalName(int sig);

}  // namespace ks::provider::sys
