#include <windows.h>

#include "provider/file/platform_file.h"

namespace ks::provider::sys::platform {

file::PlatformFile::Handle StdHandle(int which) {
  const DWORD id = which == 0 ? STD_INPUT_HANDLE : which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  return reinterpret_cast<file::PlatformFile::Handle>(GetStdHandle(id));
}

}  // namespace ks::provider::sys::platform
