// The calling thread's return addresses, for the heap sampler.
#pragma once

namespace ks::prof {

// Fills pcs with up to max return addresses of the calling thread, its caller's first (this
// function's own frame left out); the count. After its first call it neither allocates nor locks.
int Backtrace(void** pcs, int max);

}  // namespace ks::prof
