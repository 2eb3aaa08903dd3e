/*
 * Ends the process through std::_Exit, without atexit handlers or destructors.
 */
#include <cstdlib>

#include "core/exit.h"

namespace ks::core::detail {

void EndProcess(int status) { std::_Exit(status); }

}  // namespace ks::core::detail
