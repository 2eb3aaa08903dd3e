// Host identity on Linux: the machine uuid from the systemd (or D-Bus) machine id, the release
// from uname.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sys/os.h"

namespace ks::sys::platform {

const char* const kOS = "linux";

const char* Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string ReadReleaseText() {
  struct utsname u;
  if (uname(&u) != 0) return "";
  return u.release;
}

core::Result<std::string> getOsUUID() {
  // A machine id that is present but unusable (a container's empty or "uninitialized" file) gives
  // way to the next; only when none exists at all is the platform without an identifier.
  bool anyPresent = false;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (errno != ENOENT) anyPresent = true;
      continue;
    }
    anyPresent = true;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto id = MachineIdToUuid(text);
    if (!id.err) return id;
  }
  if (!anyPresent) return {"", ErrUUIDUnsupported};
  return MachineIdToUuid("");
}

core::Result<std::string> SystemHostname() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {"", core::Error::New(std::strerror(errno))};
  return {name, {}};
}

}  // namespace ks::sys::platform
