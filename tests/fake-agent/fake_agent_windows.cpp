/*
 * Answers the agent's questions about its process through Win32 calls, with empty results or no
 * action where the platform half has nothing to offer: parent, start time and signals. Environment
 * text arrives as UTF-16 and passes through narrow to become UTF-8 for the report.
 */
#include <windows.h>

#include <string>

#include "fake_agent.h"

namespace fake_agent {

namespace {
std::string narrow(const wchar_t* s, int n) {
  if (n <= 0) return "";
  // The first call only measures. Since n leaves out the terminating zero, so does the length
  // returned.
  const int len = WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), len, nullptr, nullptr);
  return out;
}
}  // namespace

int Pid() { return static_cast<int>(GetCurrentProcessId()); }
int PPid() { return 0; }
std::string StartTime(int) { return ""; }

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a run of zero-terminated texts closed by an empty one: for "A=1", n is 3 and the
  // next entry starts 4 characters on.
  for (const wchar_t* p = block; *p != 0;) {
    const int n = static_cast<int>(wcslen(p));
    // Entries that begin with "=" are the shell's per-drive directories, not variables.
    if (*p != L'=') out.push_back(narrow(p, n));
    p += n + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::vector<std::string> OpenDescriptors() {
  static const DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i) {
    HANDLE h = GetStdHandle(kStd[i]);
    std::string what = "invalid";
    // A null handle means the process has no such standard handle, INVALID_HANDLE_VALUE that the
    // call failed; both are recorded as "invalid".
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      switch (GetFileType(h)) {
        case FILE_TYPE_CHAR: what = "char"; break;
        case FILE_TYPE_DISK: what = "disk"; break;
        case FILE_TYPE_PIPE: what = "pipe"; break;
        default: what = "unknown"; break;
      }
    }
    out.push_back(std::to_string(i) + " " + what);
  }
  return out;
}

std::vector<std::string> SignalState() { return {}; }

void Append(const std::string& path, const std::string& text) {
  // FILE_APPEND_DATA without general write access sends each write to the end of the file, and the
  // share flags let others read, write or delete it meanwhile.
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

void IgnoreTerm(const std::string&) {}

void TraceOnAbort() {}

void Crash() {
  SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
  TerminateProcess(GetCurrentProcess(), 0xC0000005u);
  ExitProcess(0xC0000005u);
}

void SleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }

// Windows has no fork: the child is this program again, started with "--idle=SECONDS" and no
// handle of this one.
int ForkIdle(int seconds, ForkKind) {
  wchar_t exe[32768];
  const DWORD n = GetModuleFileNameW(nullptr, exe, 32768);
  // A result equal to the buffer size means the path was cut off.
  if (n == 0 || n >= 32768) return 0;
  // The quotes keep a path with blanks as one argument, so the child sees the argc of 2 that main
  // requires for "--idle=".
  std::wstring cmd = L"\"" + std::wstring(exe, n) + L"\" --idle=" + std::to_wstring(seconds);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) return 0;
  // Closing these handles does not end the child; it runs on by itself.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace fake_agent
