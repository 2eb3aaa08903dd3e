/*
 * Splits address text at its last colon and builds it again from host and port. Both directions
 * work on text alone; turning the port into a number is a separate step.
 */
#include "tethra/hostport.h"

namespace ks::tethra {

SplitResult SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    SplitResult r;
    r.err = core::Error::New("address " + std::string(hp) + ": " + why);
    return r;
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but a later
    // one too; "[::1]80" has none.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    // For "[::1]:80" the matched brackets are at 0 and 4, so stray ones are sought from 1 and 5.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  SplitResult r;
  r.host = std::string(host);
  r.port = std::string(hp.substr(i + 1));
  return r;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool ParseDecimalPort(std::string_view s, int* port) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v at 655359 or less, so a long text cannot overflow it.
    if (v > 65535) return false;
  }
  *port = v;
  return true;
}

}  // namespace ks::tethra
