#include <unistd.h>

#include "provider/file/platform_file.h"

namespace ks::provider::sys::platform {

file::PlatformFile::Handle StdHandle(int which) { return static_cast<file::PlatformFile::Handle>(which); }

}  // namespace ks::provider::sys::platform
