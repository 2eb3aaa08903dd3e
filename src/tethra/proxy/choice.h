// The proxy choice of network set-up, from the text of "proxy-uri":
//   ""                    no proxy
//   "auto"                FromEnvironment: its SOCKS dialer, or else the environment HTTP-proxy
//                         rule (HTTP_PROXY, HTTPS_PROXY, NO_PROXY)
//   http or https URL     every request through that HTTP proxy
//   socks or socks5 URL   FromURL with DirectDialer as the forward dialer
// Anything else is an error: the URL parser's (with any password masked) or "unknown scheme "
// followed by the scheme.
#pragma once

#include <string>

#include "tethra/proxy/dialer.h"
#include "tethra/url.h"

namespace ks::proxy {

struct Choice {
  enum class Kind { kNone, kEnvironmentHTTP, kHTTPProxy, kDialer };
  Kind kind = Kind::kNone;
  tethra::URL httpProxy;  // kHTTPProxy
  DialerPtr dialer;       // kDialer: opens every connection of the transport
};

core::Result<Choice> ChooseProxy(const std::string& proxyURI);

}  // namespace ks::proxy
