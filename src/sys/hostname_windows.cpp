// The system's host name on Windows: the physical DNS host name. Kept apart from os_windows.cpp,
// which includes the w32 wrappers whose names <windows.h> defines as macros.
#include <windows.h>

#include <string>

#include "sys/os.h"
#include "w32/binding.h"
#include "w32/utf16.h"

namespace ks::sys::platform {

namespace {

core::Error SystemError(DWORD code) { return core::Error::New(w32::SystemErrorText(code)); }

}  // namespace

core::Result<std::string> SystemHostname() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::wstring buf(n + 1, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
      return {w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(buf.data()), size), {}};
    }
    DWORD code = GetLastError();
    if (code != ERROR_MORE_DATA) return {"", SystemError(code)};
    n = size;
  }
  return {"", SystemError(ERROR_MORE_DATA)};
}

}  // namespace ks::sys::platform
