// Ending the process. Exit is the one way out besides a return from main: it runs the flushers
// registered with OnExit (in reverse order of registration), flushes the standard streams and ends
// the process at once (detail::EndProcess), without running static destructors while other
// threads may still be running.
#pragma once

#include <functional>

namespace ks::core {

[[noreturn]] void Exit(int status);

// Registers fn to run in Exit, before the streams are flushed. fn must not block for long and must
// not call Exit. Safe to call from any thread.
void OnExit(std::function<void()> fn);

namespace detail {
// Ends the process with the status at once: no exit handler, static destructor or library detach
// routine runs (the platform halves say how).
[[noreturn]] void EndProcess(int status);
}  // namespace detail

}  // namespace ks::core
