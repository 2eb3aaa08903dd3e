/*
 * Builds the host identity record and the text conversions behind it. GetOsHostInfo hands the
 * platform's machine uuid answer, the forced host name and the system host name function to
 * MakeOsHostInfo, which checks them and fills the record. GetUUID later hashes what the record
 * holds. Only the release text is kept between calls.
 */
#include "sys/os.h"

#include "core/fmt.h"
#include "core/hash.h"
#include "core/strings.h"

namespace ks::sys {

const core::Error ErrUUIDUnsupported = core::Error::Sentinel("getOsUUID unsupported");

namespace {

const char* const kCannotFetch = "Cannot fetch MachineGuid";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string md5Helper(std::string_view text) { return core::Md5Hex(text); }

// With no machine uuid the result follows Hostname, so a different forced name gives a different
// host uuid.
std::string OsHostInfo::GetUUID() const { return md5Helper(uuid_.empty() ? Hostname : uuid_); }

core::Result<std::string> NormalizeMachineGuid(std::string_view raw) {
  const std::string_view trim = "{ }";
  size_t b = raw.find_first_not_of(trim);
  if (b == std::string_view::npos) return {"", core::Error::New(kCannotFetch)};
  // Both positions are inclusive, hence the + 1: 36 characters in braces give b = 1, e = 36 and a
  // length of 36.
  size_t e = raw.find_last_not_of(trim);
  std::string id = core::ToLower(raw.substr(b, e - b + 1));
  if (id.size() != 36) return {"", core::Error::New(kCannotFetch)};
  return {id, {}};
}

core::Result<std::string> MachineIdToUuid(std::string_view raw) {
  std::string_view id = core::TrimSpace(raw);
  if (id.size() != 32) return {"", core::Error::New(kCannotFetch)};
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (!IsHex(id[i])) return {"", core::Error::New(kCannotFetch)};
    // i counts input digits, not output positions; the four hyphens make 32 digits into 36
    // characters.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(id[i]);
  }
  return {core::ToLower(out), {}};
}

std::string PackedReleaseText(uint32_t packed) {
  // For example, 0x1DB10106 gives 6, 1 and 0x1DB1 = 7601, so "6.1.7601".
  return core::Sprintf("%d.%d.%d", packed & 0xFF, (packed >> 8) & 0xFF, static_cast<uint16_t>(packed >> 16));
}

const std::string& ReleaseText() {
  static const std::string text = platform::ReadReleaseText();
  return text;
}

namespace internal {

core::Result<OsHostInfo> MakeOsHostInfo(const core::Result<std::string>& uuid, const std::string& hostname,
                                        const std::function<core::Result<std::string>()>& systemHostname) {
  OsHostInfo info;
  // Only "unsupported" is let through, leaving uuid_ empty so that GetUUID uses the host name.
  // Another error must stop here, or the host would take on a name-based identity.
  if (uuid.err && !uuid.err.Is(ErrUUIDUnsupported)) return {{}, uuid.err};
  if (!uuid.err && uuid.value.empty()) return {{}, core::Error::New("getOsUUID returned an empty UUID")};
  if (!uuid.err) info.uuid_ = uuid.value;
  if (!hostname.empty()) {
    info.Hostname = hostname;
  } else {
    auto [name, err] = systemHostname();
    if (err) return {{}, err};
    info.Hostname = name;
  }
  info.OS = platform::kOS;
  info.Architecture = platform::Architecture();
  info.Version = ReleaseText();
  return {info, {}};
}

}  // namespace internal

core::Result<OsHostInfo> GetOsHostInfo(const std::string& hostname) {
  return internal::MakeOsHostInfo(platform::getOsUUID(), hostname, platform::SystemHostname);
}

}  // namespace ks::sys
