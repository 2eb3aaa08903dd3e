/*
 * Builds SOCKS dialers from URLs or environment variables and routes each dial either through the
 * proxy or around it. The environment lookup turns a variable into a URL, passes it to FromURL,
 * and wraps the result in a PerHost when a bypass list is set. PerHost sorts that list into
 * networks, addresses, zones and names, then picks a dialer for each address. The lists must be
 * filled before dialing starts, since they are read without a lock.
 */
#include "tethra/proxy/proxy.h"

#include <cstdlib>

#include "core/strconv.h"
#include "core/strings.h"
#include "tethra/dial.h"
#include "tethra/hostport.h"
#include "tethra/proxy/socks5.h"

namespace ks::proxy {

namespace {

// The dialer of the process before network set-up: no time-outs.
class plainDialer final : public Dialer {
 public:
  core::Result<tethra::ConnPtr> DialContext(const tethra::ContextPtr& ctx, const std::string& network,
                                            const std::string& address) override {
    return tethra::detail::DialTCP(ctx, network, address, {}, {});
  }
};

}  // namespace

DialerPtr DirectDialer = std::make_shared<plainDialer>();

core::Hook<std::string(const std::string&)> getenvHook([](const std::string& name) {
  // getenv gives null for an unset name, and a std::string must not be built from null.
  const char* v = std::getenv(name.c_str());
  return std::string(v ? v : "");
});

core::Result<DialerPtr> FromURL(const tethra::URL* url, DialerPtr forward) {
  if (!url || url->host.empty() || url->scheme.empty()) return {nullptr, core::Error::New("proxy: invalid URL")};
  Auth auth;
  if (url->user) {
    auth.User = url->user->username;
    if (url->user->passwordSet) auth.Password = url->user->password;
  }
  std::string addr = url->host;
  auto split = tethra::SplitHostPort(addr);
  if (split.err) {
    // A failed split may only mean that the port is absent, so the text is tried again with one.
    // "proxy.example" then passes and gets port 1080, while "[::1" fails again and is reported.
    if (tethra::SplitHostPort(addr + ":1080").err) return {nullptr, core::Error::New("proxy: invalid Host " + addr)};
    addr += ":1080";
  } else {
    auto [port, err] = core::ParseInt(split.port, 10, 64);
    if (err || port < 1 || port > 65535) return {nullptr, core::Error::New("proxy: invalid port in " + addr)};
  }
  if (url->scheme == "socks" || url->scheme == "socks5") {
    return {std::make_shared<socks5>(auth.User, auth.Password, "tcp", addr, std::move(forward)), {}};
  }
  return {nullptr, core::Error::New("proxy: unknown scheme: " + url->scheme)};
}

namespace detail {

// Returns null for an unset, unparsable or unsupported value, which lets FromEnvironment go on to
// its next variable.
DialerPtr fromEnvironment(const std::string& name) {
  std::string value = getenvHook(name);
  if (value.empty()) return nullptr;
  if (value.find("://") == std::string::npos) value = "socks://" + value;
  auto [url, err] = tethra::ParseURL(value);
  if (err) return nullptr;
  // The pointer is copied into the new dialer, so DirectDialer must be replaced before this runs;
  // a later replacement would not reach it.
  auto [d, ferr] = FromURL(&url, DirectDialer);
  if (ferr) return nullptr;
  std::string noProxy = getenvHook("NO_PROXY");
  if (noProxy.empty()) noProxy = getenvHook("no_proxy");
  if (noProxy.empty()) return d;
  auto perHost = std::make_shared<PerHost>(d, DirectDialer);
  perHost->AddFromString(noProxy);
  return perHost;
}

}  // namespace detail

DialerPtr FromEnvironment() {
  // The order is the precedence: the first variable that yields a dialer wins.
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (DialerPtr d = detail::fromEnvironment(name)) return d;
  }
  return DirectDialer;
}

void PerHost::AddFromString(std::string_view text) {
  for (const std::string& raw : core::Split(text, ",")) {
    std::string entry(core::TrimSpace(raw));
    if (entry.empty()) continue;
    // An entry with a slash is a network or is ignored; it never falls through to the host names.
    if (entry.find('/') != std::string::npos) {
      if (auto net = tethra::ParseCIDR(entry)) bypassNetworks_.push_back(*net);
      continue;
    }
    if (tethra::IP ip = tethra::ParseIP(entry); ip.valid()) {
      bypassIPs_.push_back(ip);
      continue;
    }
    if (core::HasPrefix(entry, "*.")) {
      // Dropping only the star keeps the dot: "*.example.com" becomes ".example.com".
      AddZone(entry.substr(1));
      continue;
    }
    AddHost(entry);
  }
}

// Stores zones with a leading dot and without the final one, the form that dialerForRequest
// compares: "corp.example." becomes ".corp.example".
void PerHost::AddZone(std::string zone) {
  if (core::HasSuffix(zone, ".")) zone.pop_back();
  if (!core::HasPrefix(zone, ".")) zone = "." + zone;
  bypassZones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (core::HasSuffix(host, ".")) host.pop_back();
  bypassHosts_.push_back(std::move(host));
}

// An address literal is tested against networks and addresses only, a name against zones and names
// only. The result refers to a member, so it must not outlive this object.
const DialerPtr& PerHost::dialerForRequest(const std::string& host) const {
  if (tethra::IP ip = tethra::ParseIP(host); ip.valid()) {
    for (const auto& net : bypassNetworks_)
      if (net.Contains(ip)) return bypass_;
    for (const auto& b : bypassIPs_)
      if (b == ip) return bypass_;
    return def_;
  }
  for (const auto& zone : bypassZones_) {
    // The leading dot keeps the match on a label border: ".example.com" covers "a.example.com"
    // and, through substr, "example.com" itself, but not "badexample.com".
    if (core::HasSuffix(host, zone) || host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypassHosts_)
    if (host == h) return bypass_;
  return def_;
}

core::Result<tethra::ConnPtr> PerHost::DialContext(const tethra::ContextPtr& ctx, const std::string& network,
                                                   const std::string& address) {
  auto split = tethra::SplitHostPort(address);
  if (split.err) return {nullptr, split.err};
  // The host only selects the dialer; the full address with its port is passed on.
  return dialerForRequest(split.host)->DialContext(ctx, network, address);
}

}  // namespace ks::proxy
