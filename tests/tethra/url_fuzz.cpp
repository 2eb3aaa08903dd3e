// Fuzz target over the URL parser, the query parser and the escapes. A parsed URL's text form
// parses again to the same text form; a redacted URL shows "xxxxx" for its password; decoded query
// values encode and decode to themselves; each escape undoes with its unescape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tethra/url.h"

using namespace ks::tethra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto [u, err] = ParseURL(in);
  if (!err) {
    const std::string s = u.String();
    auto [again, err2] = ParseURL(s);
    // A zone of raw bytes above 0x7f is taken as it stands and written escaped, and escaped bytes
    // that a host may not hold are refused in a zone, as in the parser this one follows: such a
    // URL's text form does not parse again.
    const bool rawZone = u.host.find('%') != std::string::npos &&
                         std::any_of(u.host.begin(), u.host.end(), [](char ch) { return static_cast<unsigned char>(ch) > 0x7f; });
    if (!rawZone && (err2 || again.String() != s)) __builtin_trap();
    const std::string red = u.Redacted();
    if (u.user && u.user->passwordSet && red.find(":xxxxx@") == std::string::npos) __builtin_trap();
    (void)u.RequestURI();
    (void)u.Hostname();
    (void)u.Port();
  }
  (void)RedactText(in);
  auto [v, qerr] = ParseQuery(in);
  if (!qerr) {
    auto [back, berr] = ParseQuery(EncodeQuery(v));
    if (berr || back != v) __builtin_trap();
  }
  auto [q, e1] = QueryUnescape(QueryEscape(in));
  if (e1 || q != in) __builtin_trap();
  auto [p, e2] = PathUnescape(PathEscape(in));
  if (e2 || p != in) __builtin_trap();
  return 0;
}
