#include <windows.h>

#include <cstdlib>

#include "core/exit.h"

namespace ks::core::detail {

namespace {

using TerminateFn = LONG(WINAPI*)(HANDLE, LONG);

// Looked up before main, while no other thread can hold the loader's lock.
const TerminateFn ntTerminateProcess = [] {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC p = ntdll == nullptr ? nullptr : GetProcAddress(ntdll, "NtTerminateProcess");
  return reinterpret_cast<TerminateFn>(reinterpret_cast<void*>(p));
}();

}  // namespace

// The other threads end first (with no process handle, NtTerminateProcess ends every thread but
// the caller's), then the process, without the libraries' detach routines that ExitProcess (what
// std::_Exit calls) runs in between: those can wait for a lock an ended thread held, and the
// process then never ends by itself and is killed from outside with its status lost.
void EndProcess(int status) {
  if (ntTerminateProcess != nullptr) ntTerminateProcess(nullptr, status);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace ks::core::detail
