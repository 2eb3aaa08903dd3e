// Proxy dialers: a SOCKS5 dialer from a proxy URL, from the environment ("SOCKS_SERVER",
// "ALL_PROXY", "all_proxy", with the exceptions of "NO_PROXY" or "no_proxy"), and PerHost, which
// sends the hosts of a bypass list to another dialer. All of them are built on the main thread at
// start-up and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "core/hook.h"
#include "tethra/ip.h"
#include "tethra/proxy/dialer.h"
#include "tethra/url.h"

namespace ks::proxy {

struct Auth {
  std::string User;
  std::string Password;
};

// The SOCKS5 dialer for a "socks" or "socks5" proxy URL (port 1080 when it names none), whose
// connection to the proxy is opened with forward.
core::Result<DialerPtr> FromURL(const tethra::URL* url, DialerPtr forward);

// A SOCKS dialer from the environment, or DirectDialer itself when the environment names none.
DialerPtr FromEnvironment();

class PerHost final : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Comma-separated entries: a CIDR network, an IP address, "*.zone", or a host name.
  void AddFromString(std::string_view text);
  void AddZone(std::string zone);
  void AddHost(std::string host);

  core::Result<tethra::ConnPtr> DialContext(const tethra::ContextPtr& ctx, const std::string& network,
                                            const std::string& address) override;

  // The dialer for a host (no port, no brackets): exact, case-sensitive matches; names are not
  // resolved.
  const DialerPtr& dialerForRequest(const std::string& host) const;

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<tethra::IPNet> bypassNetworks_;
  std::vector<tethra::IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// Reads an environment variable ("" when unset).
extern core::Hook<std::string(const std::string& name)> getenvHook;

namespace detail {
DialerPtr fromEnvironment(const std::string& name);
}

}  // namespace ks::proxy
