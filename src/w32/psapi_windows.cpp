// The psapi.dll wrapper.
#include "w32/binding.h"
#include "w32/w32.h"

namespace ks::w32 {

namespace {

// Passes the caller's list to the system as a byte-counted buffer, and refuses empty input first.
constinit Proc<int32_t (*)(uint32_t*, uint32_t, uint32_t*)> pEnumProcesses{kPsapi, "EnumProcesses"};

}  // namespace

bool EnumProcesses(std::vector<uint32_t>& ids, uint32_t* bytesReturned) {
  if (ids.empty() || bytesReturned == nullptr) return false;
  // 1024 ids are passed as 4096 bytes.
  return pEnumProcesses()(ids.data(), static_cast<uint32_t>(ids.size() * sizeof(uint32_t)), bytesReturned) != 0;
}

}  // namespace ks::w32
