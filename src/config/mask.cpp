#include "config/mask.h"

namespace ks::config {

std::string MaskURLPassword(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(text);
  const size_t authStart = sep + 3;
  size_t authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = text.size();
  // The user information ends at the last "@" of the authority; its password after its first ":".
  auto at = text.rfind('@', authEnd - 1);
  if (at == std::string_view::npos || at < authStart) return std::string(text);
  auto colon = text.find(':', authStart);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "xxxxx";
  out += text.substr(at);
  return out;
}

}  // namespace ks::config
