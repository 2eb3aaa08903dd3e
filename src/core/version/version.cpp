/*
 * toArr splits and range-checks the text, and New prints the three integers back, which is what
 * removes leading zeros and plus signs. Set goes through New.
 */
#include "core/version/version.h"

#include "core/fmt.h"
#include "core/strconv.h"
#include "core/strings.h"

namespace ks::version {

core::Result<std::array<int, 3>> toArr(std::string_view text) {
  // Built before parsing because a wrong part count and a bad number share it.
  const core::Error bad = core::Errorf("invalid version string '%s'", std::string(text));
  std::vector<std::string> parts = core::Split(text, ".");
  if (parts.size() != 3) return {{}, bad};
  std::array<int, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    auto [n, err] = core::ParseInt(parts[i], 10, 32);
    if (err || n < 0 || n > 9999) return {{}, bad};
    out[i] = static_cast<int>(n);
  }
  return {out, {}};
}

core::Result<Version> New(std::string_view text) {
  auto [arr, err] = toArr(text);
  if (err) return {{}, err};
  Version v;
  v.text_ = core::Sprintf("%d.%d.%d", arr[0], arr[1], arr[2]);
  return {v, {}};
}

core::Error Version::Set(std::string_view text) {
  auto [v, err] = New(text);
  // Leaving before the assignment keeps the old text.
  if (err) return err;
  *this = v;
  return {};
}

}  // namespace ks::version
