// Host identity on Windows: the machine identifier from the registry, the release from the packed
// release number.
#include "sys/os.h"
#include "w32/w32.h"

namespace ks::sys::platform {

const char* const kOS = "windows";

const char* Architecture() { return "amd64"; }

std::string ReadReleaseText() { return PackedReleaseText(w32::GetVersion()); }

core::Result<std::string> getOsUUID() {
  return NormalizeMachineGuid(
      w32::RegGetString(w32::kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"));
}

}  // namespace ks::sys::platform
