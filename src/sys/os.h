// Host identity: the operating system, processor architecture, release, host name and the
// machine-derived host uuid under which the service knows this host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ks::sys {

struct OsHostInfo;

namespace internal {
// Builds the record from the machine-uuid reader's answer, the forced host name and the system's
// host name (asked only when none is forced).
core::Result<OsHostInfo> MakeOsHostInfo(const core::Result<std::string>& uuid, const std::string& hostname,
                                        const std::function<core::Result<std::string>()>& systemHostname);
}  // namespace internal

// The host's identity, a plain value.
struct OsHostInfo {
  std::string OS;            // "windows", "linux"
  std::string Architecture;  // "amd64", ...
  std::string Version;       // the release text
  std::string Hostname;

  // The host uuid: 32 lower-case hexadecimal characters, the MD5 of the machine uuid, or of the
  // host name when the platform has no machine identifier.
  std::string GetUUID() const;

  // The machine uuid, 36 lower-case characters; empty only where the platform has none.
  const std::string& uuid() const { return uuid_; }

 private:
  friend core::Result<OsHostInfo> internal::MakeOsHostInfo(const core::Result<std::string>&, const std::string&,
                                                           const std::function<core::Result<std::string>()>&);
  std::string uuid_;
};

// "getOsUUID unsupported": a machine-uuid reader's answer that the platform has no identifier.
extern const core::Error ErrUUIDUnsupported;

// Builds the record. `hostname` is the forced host name; empty means the system is asked. Fails
// with the machine-uuid reader's error ("Cannot fetch MachineGuid"), with "getOsUUID returned an
// empty UUID", or with the system's error when its host name is unavailable. Nothing is cached.
core::Result<OsHostInfo> GetOsHostInfo(const std::string& hostname);

// The release text: on Windows major.minor.build of the packed release number, on Linux the
// kernel release as uname gives it. Computed once.
const std::string& ReleaseText();

// The MD5 of the text's bytes in 32 lower-case hexadecimal characters.
std::string md5Helper(std::string_view text);

// A machine identifier as the Windows registry stores it, made the machine uuid: "{", "}" and
// blanks removed from both ends, lower case, exactly 36 characters; else "Cannot fetch
// MachineGuid".
core::Result<std::string> NormalizeMachineGuid(std::string_view raw);

// A 32-digit hexadecimal machine id (a Linux /etc/machine-id) in the 8-4-4-4-12 lower-case form;
// surrounding white space is ignored. Anything else fails with "Cannot fetch MachineGuid".
core::Result<std::string> MachineIdToUuid(std::string_view raw);

// The "%d.%d.%d" release text of a packed release number (major in the lowest byte, minor in the
// second, build in the upper 16 bits).
std::string PackedReleaseText(uint32_t packed);

// The platform's half (os_windows.cpp, os_linux.cpp).
namespace platform {
extern const char* const kOS;
const char* Architecture();
std::string ReadReleaseText();
core::Result<std::string> getOsUUID();
core::Result<std::string> SystemHostname();
}  // namespace platform

}  // namespace ks::sys
