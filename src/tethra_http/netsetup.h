// Network set-up: the process-wide HTTP transport, the default HTTP client and DirectDialer.
//
// Until NetSetup has succeeded the platform defaults are in force: the default client has no
// time-out and the process-wide transport is the platform one (proxy from the environment, dial
// 30 s with keep-alive 30 s, TLS handshake 10 s, idle close 90 s, the operating system's roots);
// the parameter-store read uses it. NetSetup runs once, on the main thread, before any other
// thread sends a request; after it nothing changes them.
#pragma once

#include <memory>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/hook.h"
#include "tethra_http/http.h"

namespace ks::tethra {

// The fixed values of the network set-up.
inline constexpr core::Duration kDialTimeout = std::chrono::seconds(30);
inline constexpr core::Duration kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr core::Duration kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr core::Duration kDefaultClientTimeout = std::chrono::seconds(60);
inline constexpr core::Duration kCancelWatchdog = std::chrono::seconds(60);

// The transport that network set-up installs: Transport whose CancelRequest writes the two WARN
// lines "Cancelling request with uri %q" and "Request with uri %q successfully cancelled after
// %v" around the cancellation, under a 60-second watchdog.
class logTransport final : public Transport {
 public:
  using Transport::Transport;
  void CancelRequest(const Request& req) override;
};

// Builds the transport from "proxy-uri", "override-os-certs" and "skip-certs", installs it and a
// default client with a 60-second time-out, and makes DirectDialer the 30-second time-out dialer.
// Fails only in the proxy choice; then the transport and the default client stay as they were
// (DirectDialer has been replaced already).
core::Error NetSetup(const std::string& proxyURI, bool overrideOsCerts, bool skipCerts);

// The WARN line that a start with "skip-certs" writes once, naming what the option turns off.
inline constexpr const char* kSkipCertsWarning =
    "skip-certs is on: no server certificate and no host name is checked on any TLS connection (the API, the "
    "gateway, AWS, downloads), so the API token and the agent programs go to and come from whoever answers";

// The process-wide transport: what every client without a transport of its own sends through.
RoundTripperPtr ProcessTransport();
// A copy of the process-wide default client.
Client DefaultClient();

// The built-in root bundle (PEM), embedded at build time.
std::string_view BuiltinRootsPEM();

namespace detail {
// Replaces the process-wide transport and default client: for set-up before threads start and
// for tests. Null puts back the platform defaults.
void SetProcessTransport(RoundTripperPtr transport);
void SetDefaultClient(const Client* client);
// For tests: the state before NetSetup (platform transport and client, the plain DirectDialer,
// roots not loaded).
void ResetNetSetup();
// The bundle that loadCaRootCerts reads (BuiltinRootsPEM).
extern core::Hook<std::string_view()> rootsBundle;
// Loads the bundle into the process-wide transport, once per process (NetSetup's
// "override-os-certs"); panics "invalid PEM" when it holds no certificate.
void loadCaRootCerts();
}  // namespace detail

}  // namespace ks::tethra
