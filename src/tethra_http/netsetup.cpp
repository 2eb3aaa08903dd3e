// Network set-up: the process-wide transport and default client, the proxy choice applied to
// the transport, the built-in roots, and the logged cancellation of requests.
#include "tethra_http/netsetup.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/clock.h"
#include "core/panic.h"
#include "log/log.h"
#include "tethra/dial.h"
#include "tethra/proxy/choice.h"
#include "tethra/proxy/proxy.h"

namespace ks::tethra {

namespace detail {
extern const std::string_view kRootsPEM;  // generated at build time
}

namespace {

// The transport read/write time-out: none. The time-out dialer reads it at every dial.
const core::Duration rwTimeout{};

// The platform's own dialer: 30 s to connect, keep-alive every 30 s.
class platformDialer final : public proxy::Dialer {
 public:
  core::Result<ConnPtr> DialContext(const ContextPtr& ctx, const std::string& network,
                                    const std::string& address) override {
    return tethra::detail::DialTCP(ctx, network, address, std::chrono::seconds(30), std::chrono::seconds(30));
  }
  core::Duration DialTimeout() const override { return std::chrono::seconds(30); }
};

RoundTripperPtr MakePlatformTransport() {
  Transport::Options o;
  o.proxy = ProxyFromEnvironment();
  o.dialer = std::make_shared<platformDialer>();
  o.tlsHandshakeTimeout = std::chrono::seconds(10);
  o.idleConnTimeout = std::chrono::seconds(90);
  return std::make_shared<Transport>(std::move(o));
}

struct globals {
  std::mutex mu;
  RoundTripperPtr transport;  // null until first use: the platform transport is made then
  Client client;
  std::mutex rootsMu;
  bool rootsLoaded = false;
  std::shared_mutex dumpMu;
  bool dumpStack = false;
};

// Never destroyed: threads may still send while the process ends.
globals& G() {
  static globals* g = new globals;
  return *g;
}

void dumpStack() {
  {
    std::shared_lock<std::shared_mutex> lock(G().dumpMu);
    if (!G().dumpStack) return;
  }
  // Only the stack of this (the watchdog's) thread can be gathered here.
  std::string buf = core::CurrentStack();
  log::Printf("%x", buf);
}

// A one-shot timer: fn runs on a thread of its own after d unless Stop comes first; Stop waits
// for an action that has started. Without a thread to be had, fn never runs.
class oneShot {
 public:
  oneShot(core::Duration d, void (*fn)()) {
    thread_ = core::TrySpawn([this, d, fn] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, d, [this] { return stopped_; })) {
        lock.unlock();
        fn();
      }
    }).value;
  }
  ~oneShot() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

void logTransport::CancelRequest(const Request& req) {
  auto start = core::Steady();
  std::string uri = req.RequestURI();
  log::Warnf("Cancelling request with uri %q", uri);
  {
    oneShot watchdog(kCancelWatchdog, dumpStack);
    Transport::CancelRequest(req);
  }
  log::Warnf("Request with uri %q successfully cancelled after %v", uri,
             std::chrono::duration_cast<core::Duration>(core::Steady() - start));
}

core::Error NetSetup(const std::string& proxyURI, bool overrideOsCerts, bool skipCerts) {
  Transport::Options o;
  o.responseHeaderTimeout = kResponseHeaderTimeout;
  o.tlsHandshakeTimeout = kTLSHandshakeTimeout;
  o.idleConnTimeout = kIdleConnTimeout;
  if (skipCerts) {
    o.tls = std::make_shared<TLSConfig>();
    o.tls->insecureSkipVerify = true;
  }
  o.dialer = std::make_shared<timeoutCapableDialer>(kDialTimeout, &rwTimeout);
  proxy::DirectDialer = std::make_shared<timeoutCapableDialer>(kDialTimeout, &rwTimeout);

  auto [choice, err] = proxy::ChooseProxy(proxyURI);
  if (err) return err;
  switch (choice.kind) {
    case proxy::Choice::Kind::kNone:
      break;
    case proxy::Choice::Kind::kEnvironmentHTTP:
      o.proxy = ProxyFromEnvironment();
      break;
    case proxy::Choice::Kind::kHTTPProxy:
      o.proxy = ProxyURL(choice.httpProxy);
      break;
    case proxy::Choice::Kind::kDialer:
      o.dialer = choice.dialer;
      break;
  }
  detail::SetProcessTransport(std::make_shared<logTransport>(std::move(o)));
  if (overrideOsCerts) detail::loadCaRootCerts();
  Client c;
  c.timeout = kDefaultClientTimeout;
  detail::SetDefaultClient(&c);
  return {};
}

RoundTripperPtr ProcessTransport() {
  std::lock_guard<std::mutex> lock(G().mu);
  if (!G().transport) G().transport = MakePlatformTransport();
  return G().transport;
}

Client DefaultClient() {
  std::lock_guard<std::mutex> lock(G().mu);
  return G().client;
}

std::string_view BuiltinRootsPEM() { return detail::kRootsPEM; }

namespace detail {

core::Hook<std::string_view()> rootsBundle([] { return BuiltinRootsPEM(); });

void SetProcessTransport(RoundTripperPtr transport) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().transport = std::move(transport);
}

void SetDefaultClient(const Client* client) {
  std::lock_guard<std::mutex> lock(G().mu);
  G().client = client ? *client : Client{};
}

void ResetNetSetup() {
  SetProcessTransport(nullptr);
  SetDefaultClient(nullptr);
  proxy::DirectDialer = std::make_shared<platformDialer>();
  std::lock_guard<std::mutex> lock(G().rootsMu);
  G().rootsLoaded = false;
}

void loadCaRootCerts() {
  std::lock_guard<std::mutex> lock(G().rootsMu);
  if (G().rootsLoaded) return;
  G().rootsLoaded = true;
  auto pool = std::make_shared<CertPool>();
  if (pool->AppendCertsFromPEM(rootsBundle()) == 0) core::ThrowPanic("invalid PEM");
  auto* t = dynamic_cast<logTransport*>(ProcessTransport().get());
  if (!t) core::ThrowPanic("the process-wide transport is not the one network set-up installed");
  auto& opts = t->options();
  if (opts.tls) {
    opts.tls->rootCAs = pool;
  } else {
    opts.tls = std::make_shared<TLSConfig>();
    opts.tls->rootCAs = pool;
  }
}

}  // namespace detail

}  // namespace ks::tethra
