// The oldest Linux kernel release the program supports, and the allocator's heaps.
#include <malloc.h>

#include "sys/kernel/kernel.h"

namespace ks::kernel {

void ShareOneHeap() { mallopt(M_ARENA_MAX, 1); }

}  // namespace ks::kernel

namespace ks::kernel::platform {

const char* const kMinimumRelease = "3.10";

}  // namespace ks::kernel::platform
