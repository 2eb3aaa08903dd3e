// Reading network addresses written as text: an IP address alone, an IP address with a port, a
// host with a port, and the listening address of a service ("bind"), turned into one canonical
// text. None of these reports an error: a text they cannot read gives the empty result (no
// address, an empty text, port 0, an empty list). Ports read from text are decimal digits only
// (leading zeros allowed) from 0 to 65535; an empty port fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tethra/ip.h"

namespace ks::tethra {

struct IPAndPort {
  IP ip;
  uint16_t port = 0;
};

struct HostAndPort {
  std::string host;
  uint16_t port = 0;
};

// The address of "1.2.3.4", "::1" or "[::1]"; names are not resolved.
IP GetIP(std::string_view text);
// The text form of GetIP, or "".
std::string GetIPStr(std::string_view text);
// Address and port of "1.2.3.4:80", "[::1]:80" or "::1:80" (port 0 allowed).
IPAndPort GetIPandPort(std::string_view text);
// GetIPandPort as texts: the address's text form and the port, or "" and 0.
std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text);
// The canonical bind text: "1.2.3.4:80" or "[::1]:80"; also reads "0:80" as "[::]:80".
std::string GetBindStr(std::string_view text);
// Host and port of "host:port", "[::1]:80" and the like; the host may be a name.
HostAndPort SplitHostAndPort(std::string_view text);
// GetBindStr, or else the canonical bind texts of every address the host name resolves to, in the
// resolver's order (waits for the lookup; a failed lookup gives none).
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

namespace detail {
IPAndPort getIPandPort(std::string_view text, bool allowZero);
}

}  // namespace ks::tethra
