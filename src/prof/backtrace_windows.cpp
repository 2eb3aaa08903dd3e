/*
 * Captures the stack with CaptureStackBackTrace, skipping one frame, its own.
 */
#include <windows.h>

#include "prof/backtrace.h"

namespace ks::prof {

int Backtrace(void** pcs, int max) { return CaptureStackBackTrace(1, static_cast<DWORD>(max), pcs, nullptr); }

}  // namespace ks::prof
