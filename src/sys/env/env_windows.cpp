// This process's environment on Windows, from the system's UTF-16 block; keys compare without
// regard to letter case, as the system compares them.
#include <windows.h>

#include "sys/env/env.h"
#include "w32/utf16.h"

namespace ks::env::platform {

const bool kKeysFoldCase = true;

std::vector<std::string> OsEnviron() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // Entries are NUL-terminated, the block ends with an empty entry. Entries such as "=C:=C:\"
  // start with "=" and are skipped by the reader.
  for (const wchar_t* p = block; *p != L'\0';) {
    size_t n = wcslen(p);
    out.push_back(w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(p), n));
    p += n + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace ks::env::platform
