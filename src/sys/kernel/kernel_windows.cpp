// The oldest Windows release the program supports: Windows 7 and Server 2008 R2. Its process
// heap serves every thread already.
#include "sys/kernel/kernel.h"

namespace ks::kernel {

void ShareOneHeap() {}

}  // namespace ks::kernel

namespace ks::kernel::platform {

const char* const kMinimumRelease = "6.1.7600";

}  // namespace ks::kernel::platform
