// The system loader behind the binding table. Libraries are loaded from the system directory
// only, so a library of the same name beside the executable or in the working directory is never
// picked up.
#include <windows.h>

#include <string>

#include "w32/binding.h"
#include "w32/utf16.h"

namespace ks::w32 {

std::string SystemErrorText(uint32_t code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    out = Utf16ToUtf8(reinterpret_cast<const char16_t*>(text), n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  }
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

namespace {

// The system directory, "" when it cannot be read.
std::wstring SystemDirectory() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"";
  return std::wstring(dir, n);
}

Loaded LoadSystemLibrary(const std::string& library) {
  const std::u16string name = Utf8ToUtf16(library);
  const wchar_t* wname = reinterpret_cast<const wchar_t*>(name.c_str());
  if (library.find('\\') != std::string::npos) {
    // A library below the system directory: named by its full path, its dependencies searched
    // for in its own folder and the system directory only.
    const std::wstring dir = SystemDirectory();
    if (dir.empty()) return {nullptr, SystemErrorText(GetLastError())};
    const std::wstring path = dir + L"\\" + wname;
    HMODULE h = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (h == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
      // A system without the search flags: the full path's folder comes first all the same.
      h = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (h == nullptr) return {nullptr, SystemErrorText(GetLastError())};
    return {reinterpret_cast<void*>(h), ""};
  }
  HMODULE h = LoadLibraryExW(wname, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (h == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    // A system without the search flags: name the file in the system directory instead.
    if (const std::wstring dir = SystemDirectory(); !dir.empty()) h = LoadLibraryW((dir + L"\\" + wname).c_str());
  }
  if (h == nullptr) return {nullptr, SystemErrorText(GetLastError())};
  return {reinterpret_cast<void*>(h), ""};
}

Loaded FindProc(void* library, const std::string& proc) {
  FARPROC p = GetProcAddress(static_cast<HMODULE>(library), proc.c_str());
  if (p == nullptr) return {nullptr, SystemErrorText(GetLastError())};
  return {reinterpret_cast<void*>(p), ""};
}

}  // namespace

Binder& SystemBinder() {
  static Binder binder(LoadSystemLibrary, FindProc);
  return binder;
}

}  // namespace ks::w32
