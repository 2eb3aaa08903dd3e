/*
 * Turns a signal number into text with one switch, keeping no state.
 */
#include "provider/sys/signals.h"

#include "core/fmt.h"

namespace ks::provider::sys {

std::string SignalName(int sig) {
  switch (sig) {
    case kSigHangup:
      return "hangup";
    case kSigInterrupt:
      return "interrupt";
    case kSigQuit:
      return "quit";
    case kSigTerminate:
      return "terminated";
    // Any other number, zero or negative included, keeps its digits: 9 gives "signal 9".
    default:
      return core::Sprintf("signal %d", sig);
  }
}

}  // namespace ks::provider::sys
