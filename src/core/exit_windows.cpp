#include <windows.h>

#include <cstdlib>

#include "core/exit.h"

namespace ks::core::detail {

// TerminateProcess rather than the ExitProcess that std::_Exit calls: ExitProcess ends the other
// threads wherever they are and then runs the libraries' detach routines, which wait for the locks
// an ended thread held (the loader's, the thread library's); the process then never ends by
// itself, and is killed from outside with its status lost.
void EndProcess(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace ks::core::detail
