/*
 * Supplies standard error as the fixed POSIX descriptor number, without opening or duplicating
 * anything.
 */
#include <unistd.h>

#include "provider/file/platform_file.h"

namespace ks::provider::sys::platform {

file::PlatformFile::Handle StderrHandle() { return static_cast<file::PlatformFile::Handle>(STDERR_FILENO); }

}  // namespace ks::provider::sys::platform
