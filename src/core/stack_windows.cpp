#include <windows.h>

#include <cstdio>
#include <string>

#include "core/panic.h"

namespace ks::core {

// Return addresses only: symbol names need debug information that release builds don't carry.
std::string CurrentStack() {
  void* frames[64];
  USHORT n = CaptureStackBackTrace(1, 64, frames, nullptr);
  std::string out;
  char buf[32];
  for (USHORT i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "\t%p\n", frames[i]);
    out += buf;
  }
  return out;
}

}  // namespace ks::core
