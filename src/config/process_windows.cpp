/*
 * Fetches the environment block and the command line from Windows as UTF-16 and returns them as
 * UTF-8 texts, or an empty list when the system hands back no data.
 */
#include <windows.h>
#include <shellapi.h>

#include "config/process.h"

namespace ks::config::detail {
namespace {

std::string Utf8(const wchar_t* w, int len) {
  if (len <= 0) return {};
  // This call only measures: with an explicit length no NUL is counted, so n is exactly what the
  // second call writes.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  // NUL-ended entries, the last followed by a second NUL.
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) out.push_back(Utf8(e, static_cast<int>(wcslen(e))));
  FreeEnvironmentStringsW(block);
  return out;
}

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.push_back(Utf8(argv[i], static_cast<int>(wcslen(argv[i]))));
  // The pointers and their strings are one allocation, so this single call frees both.
  LocalFree(argv);
  return out;
}

}  // namespace ks::config::detail
