// The oldest Linux kernel release the program supports.
#include "sys/kernel/kernel.h"

namespace ks::kernel::platform {

const char* const kMinimumRelease = "3.10";

}  // namespace ks::kernel::platform
