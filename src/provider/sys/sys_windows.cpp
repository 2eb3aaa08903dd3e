/*
 * Asks Windows for the process's standard error handle at call time; Stderr() then keeps that
 * first answer.
 */
#include <windows.h>

#include "provider/file/platform_file.h"

namespace ks::provider::sys::platform {

file::PlatformFile::Handle StderrHandle() {
  return reinterpret_cast<file::PlatformFile::Handle>(GetStdHandle(STD_ERROR_HANDLE));
}

}  // namespace ks::provider::sys::platform
