/*
 * Asks Windows for the running test program's own path, returned as UTF-8.
 */
#include <windows.h>

#include "child.h"
#include "w32/utf16.h"

namespace ks::provider::ps::testing {

std::string SelfExe() {
  wchar_t buf[32768];
  // A null module means the process's own executable.
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(buf), n);
}

}  // namespace ks::provider::ps::testing
