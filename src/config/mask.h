// Masking of passwords in URL texts, for output that shows option values.
#pragma once

#include <string>
#include <string_view>

namespace ks::config {

// The text with the password of a URL's user information replaced by "xxxxx":
// "socks5://user:secret@host:1080" becomes "socks5://user:xxxxx@host:1080". Any text before "://"
// counts as a scheme, so a malformed URL is masked as well. A text without "://", or whose user
// information has no password, is returned unchanged.
std::string MaskURLPassword(std::string_view text);

}  // namespace ks::config
