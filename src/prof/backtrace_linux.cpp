/*
 * Walks the stack with backtrace into a local buffer.
 */
#include <execinfo.h>

#include <cstring>

#include "prof/backtrace.h"

namespace ks::prof {

int Backtrace(void** pcs, int max) {
  void* raw[72];
  // One of raw's 72 entries goes to the own frame.
  if (max > 71) max = 71;
  const int n = backtrace(raw, max + 1);
  if (n <= 1) return 0;
  std::memcpy(pcs, raw + 1, sizeof(void*) * static_cast<size_t>(n - 1));
  return n - 1;
}

}  // namespace ks::prof
