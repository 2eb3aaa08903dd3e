// The oldest Windows release the program supports: Windows 7 and Server 2008 R2.
#include "sys/kernel/kernel.h"

namespace ks::kernel::platform {

const char* const kMinimumRelease = "6.1.7600";

}  // namespace ks::kernel::platform
