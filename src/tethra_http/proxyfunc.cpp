// The HTTP proxy rules of the transport: a fixed proxy and the environment rule.
#include <algorithm>
#include <cctype>

#include "core/strings.h"
#include "tethra/hostport.h"
#include "tethra/ip.h"
#include "tethra/proxy/proxy.h"
#include "tethra_http/http.h"

namespace ks::tethra {

namespace {

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is then read.
std::string Env(const std::string& upper, const std::string& lower) {
  std::string v = proxy::getenvHook(upper);
  return v.empty() ? proxy::getenvHook(lower) : v;
}

// A proxy variable's URL: a value without a scheme is taken as http; only http and https
// proxies are used by this rule.
core::Result<std::optional<URL>> ParseProxy(const std::string& value) {
  if (value.empty()) return {std::nullopt, {}};
  auto [u, err] = ParseURL(value);
  if (err || u.scheme.empty() || u.host.empty()) {
    auto [u2, err2] = ParseURL("http://" + value);
    if (!err2) u = std::move(u2), err = {};
  }
  if (err) return {std::nullopt, core::Error::Wrap("invalid proxy address \"" + RedactText(value) + "\": " + err.message(), err)};
  if (u.scheme != "http" && u.scheme != "https")
    return {std::nullopt, core::Error::New("proxyconnect: unsupported proxy scheme \"" + u.scheme + "\"")};
  return {u, {}};
}

// The NO_PROXY list: "*", addresses, networks, and names (optionally with a port) that match the
// name and its subdomains (".name": the subdomains only).
struct noProxy {
  bool all = false;
  std::vector<IPNet> nets;
  std::vector<IP> ips;
  struct name {
    std::string suffix;  // begins with "."
    bool matchBare;
    std::string port;
  };
  std::vector<name> names;

  // Sorts each comma-separated entry into the first kind that fits: "*", network, address, name.
  // Empty entries, as in "a,,b" or an empty list, are skipped.
  explicit noProxy(const std::string& list) {
    size_t i = 0;
    while (i <= list.size()) {
      size_t j = list.find(',', i);
      if (j == std::string::npos) j = list.size();
      std::string e = core::ToLower(core::TrimSpace(std::string_view(list).substr(i, j - i)));
      i = j + 1;
      if (e.empty()) continue;
      if (e == "*") {
        all = true;
        continue;
      }
      if (auto n = ParseCIDR(e)) {
        nets.push_back(*n);
        continue;
      }
      std::string host = e, port;
      auto sp = SplitHostPort(e);
      // An entry without a port makes the split fail, and then the whole entry stays the host.
      if (!sp.err) host = sp.host, port = sp.port;
      if (IP ip = ParseIP(host); ip.valid()) {
        ips.push_back(ip);
        continue;
      }
      if (host.rfind("*.", 0) == 0) host = host.substr(1);
      bool bare = host[0] != '.';
      // The suffix is stored with its dot: "corp.net:8080" gives {".corp.net", true, "8080"},
      // while "*.corp.net" and ".corp.net" both give {".corp.net", false, ""}.
      names.push_back({bare ? "." + host : host, bare, port});
    }
  }

  bool Exempts(const URL& u) const {
    if (all) return true;
    std::string host = core::ToLower(u.Hostname());
    std::string port = u.Port();
    // A literal address is compared with networks and addresses only. A host name is not resolved,
    // so a network entry does not cover a name that points into it.
    if (IP ip = ParseIP(host); ip.valid()) {
      for (auto& n : nets)
        if (n.Contains(ip)) return true;
      return std::find(ips.begin(), ips.end(), ip) != ips.end();
    }
    for (auto& n : names) {
      if (!n.port.empty() && n.port != port) continue;
      // The suffix's leading dot keeps the match on a label boundary: the last 12 characters of
      // "badexample.com" are "dexample.com", not ".example.com".
      bool suffix = host.size() > n.suffix.size() && host.compare(host.size() - n.suffix.size(), n.suffix.size(), n.suffix) == 0;
      if (suffix || (n.matchBare && host == n.suffix.substr(1))) return true;
    }
    return false;
  }
};

}  // namespace

ProxyFunc ProxyURL(URL proxyURL) {
  return [p = std::move(proxyURL)](const Request&) -> core::Result<std::optional<URL>> { return {p, {}}; };
}

// The variables are read once, here, so later changes to them have no effect on the returned
// function. A bad proxy value is not reported here but by each request that would use it.
ProxyFunc ProxyFromEnvironment() {
  auto httpProxy = ParseProxy(Env("HTTP_PROXY", "http_proxy"));
  auto httpsProxy = ParseProxy(Env("HTTPS_PROXY", "https_proxy"));
  auto exempt = std::make_shared<noProxy>(Env("NO_PROXY", "no_proxy"));
  return [httpProxy, httpsProxy, exempt](const Request& req) -> core::Result<std::optional<URL>> {
    // An https request falls back to HTTP_PROXY when HTTPS_PROXY is unset; a malformed HTTPS_PROXY
    // is still chosen, so that its error surfaces.
    const auto& chosen = req.url.scheme == "https" && (httpsProxy.value || httpsProxy.err) ? httpsProxy : httpProxy;
    if (!chosen.value && !chosen.err) return {std::nullopt, {}};
    // Requests to this machine never go through the proxy.
    std::string host = req.url.Hostname();
    IP ip = ParseIP(host);
    // This comes before the return of chosen, so a request to 127.x.x.x, ::1 or localhost works
    // even when the proxy variable is malformed.
    if (core::ToLower(host) == "localhost" || (ip.valid() && ip.is4() && ip.data()[0] == 127) ||
        (ip.valid() && ip == ParseIP("::1")))
      return {std::nullopt, {}};
    if (exempt->Exempts(req.url)) return {std::nullopt, {}};
    return chosen;
  };
}

}  // namespace ks::tethra
