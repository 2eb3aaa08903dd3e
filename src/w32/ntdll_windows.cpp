// The ntdll.dll wrapper.
#include "w32/binding.h"
#include "w32/protocol.h"
#include "w32/w32.h"

namespace ks::w32 {

namespace {

// The returned-length location is the system's ULONG; it is handed a zeroed pointer-sized one.
constinit Proc<int32_t (*)(HANDLE, uintptr_t, void*, uint32_t, uintptr_t*)> pNtQueryInformationProcess{
    kNtdll, "NtQueryInformationProcess"};

}  // namespace

std::vector<uint8_t> NtQueryInformationProcess(HANDLE process, uintptr_t cls, uintptr_t size) {
  return NtQueryInformationProcessWith(pNtQueryInformationProcess(), process, cls, size);
}

}  // namespace ks::w32
