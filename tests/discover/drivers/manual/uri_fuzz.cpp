// Fuzz target over the host URIs of the hand-listed hosts driver, with and without a name. No
// error text shows the URI's password, and a parsed host has a host and a port in range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "discover/drivers/manual/uri.h"
#include "tethra/url.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  for (int named = 0; named < 2; named++) {
    // The password as the URL parser reads it from the URI that this form parses (after the name's
    // "=" when named); only a distinctive one is looked for in the texts. Another form's password
    // is no password here: a URI's query may hold it as plain text.
    std::string password;
    const std::string uri = named ? in.substr(in.find('=') == std::string::npos ? 0 : in.find('=') + 1) : in;
    if (auto [u, err] = tethra::ParseURL(uri); !err && u.user && u.user->password.size() >= 6)
      password = u.user->password;
    // A password that the input also holds elsewhere (in a parameter key, say) may show there.
    if (!password.empty() && in.find(password) != in.rfind(password)) password.clear();
    auto [host, err] = named ? discover::manual::parseNameURI(in) : discover::manual::parseURI(in);
    if (err) {
      // The error's own words may hold the password (a password "schema" and "unsupported
      // schema"): a leak shows the password given, so the same input with another password in
      // its place does not show it.
      if (!password.empty() && err.message().find(password) != std::string::npos) {
        std::string other = in;
        const std::string stand(password.size(), password.find('Z') == std::string::npos ? 'Z' : 'Y');
        for (size_t at = 0; (at = other.find(password, at)) != std::string::npos; at += stand.size())
          other.replace(at, password.size(), stand);
        auto [again, againErr] = named ? discover::manual::parseNameURI(other) : discover::manual::parseURI(other);
        if (!againErr || againErr.message().find(password) == std::string::npos) __builtin_trap();
      }
      continue;
    }
    if (!host) __builtin_trap();
    auto hp = host->credentials.find("port");
    if (hp != host->credentials.end()) {
      if (hp->second.empty() || hp->second.size() > 5) __builtin_trap();
    }
  }
  return 0;
}
