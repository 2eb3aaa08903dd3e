// Host and port in one text, as dial addresses and URL host parts write them: "host:80",
// "[::1]:80". SplitHostPort fails with "address <text>: missing port in address", "... too many
// colons in address", "... missing ']' in address", "... unexpected '[' in address" or
// "... unexpected ']' in address"; the port is returned as text, unchecked.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ks::tethra {

struct SplitResult {
  std::string host;
  std::string port;
  core::Error err;
};

SplitResult SplitHostPort(std::string_view hostport);

// "host:port", with the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The port as a decimal number from 0 to 65535 (digits only); false otherwise.
bool ParseDecimalPort(std::string_view s, int* port);

}  // namespace ks::tethra
