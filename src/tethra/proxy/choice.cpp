/*
 * Maps the setting to a tagged choice, testing the empty text and "auto" before parsing a URL and
 * branching on its scheme. On an error the returned choice is still kNone.
 */
#include "tethra/proxy/choice.h"

#include "tethra/proxy/proxy.h"

namespace ks::proxy {

core::Result<Choice> ChooseProxy(const std::string& proxyURI) {
  Choice c;
  if (proxyURI.empty()) return {c, {}};
  if (proxyURI == "auto") {
    DialerPtr d = FromEnvironment();
    // FromEnvironment returns the DirectDialer pointer itself when it finds nothing, so comparing
    // pointers is enough.
    if (d == DirectDialer) {
      c.kind = Choice::Kind::kEnvironmentHTTP;
    } else {
      c.kind = Choice::Kind::kDialer;
      c.dialer = std::move(d);
    }
    return {c, {}};
  }
  auto [url, err] = tethra::ParseURL(proxyURI);
  if (err) return {c, err};
  if (url.scheme == "http" || url.scheme == "https") {
    c.kind = Choice::Kind::kHTTPProxy;
    c.httpProxy = std::move(url);
    return {c, {}};
  }
  if (url.scheme == "socks" || url.scheme == "socks5") {
    auto [d, ferr] = FromURL(&url, DirectDialer);
    if (ferr) return {c, ferr};
    c.kind = Choice::Kind::kDialer;
    c.dialer = std::move(d);
    return {c, {}};
  }
  return {c, core::Error::New("unknown scheme " + url.scheme)};
}

}  // namespace ks::proxy
