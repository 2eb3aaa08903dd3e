/*
 * Checks the URL of a node's Jolokia endpoint: it parses the text, tests the parts and returns the
 * parsed URL unchanged.
 */
#include "proto/cstar/url.h"

#include "config/mask.h"
#include "core/fmt.h"
#include "tethra/hostport.h"

namespace ks::proto::cstar {

core::Result<tethra::URL> ParseURL(std::string_view text) {
  // Each error below quotes this masked copy instead of the text.
  const std::string shown = config::MaskURLPassword(text);
  auto parsed = tethra::ParseURL(text);
  // An opaque URL can parse without an error, so it needs its own test.
  if (parsed.err || !parsed.value.opaque.empty()) return {{}, core::Errorf("%q is not an URL: %v", shown, parsed.err)};
  const tethra::URL& u = parsed.value;
  auto split = tethra::SplitHostPort(u.host);
  if ((u.scheme != "http" && u.scheme != "https") || u.host.empty() || !u.path.empty() || !u.rawQuery.empty() ||
      !u.fragment.empty() || split.err || split.host.empty() || split.port.empty())
    return {{}, core::Errorf("invalid Joolokia URL: %q", shown)};
  int port = 0;
  if (!tethra::ParseDecimalPort(split.port, &port) || port < 1 || port > 65534)
    return {{}, core::Errorf("invalid Joolokia URL [port]: %q", shown)};
  return parsed;
}

}  // namespace ks::proto::cstar
