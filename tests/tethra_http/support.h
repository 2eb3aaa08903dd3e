// Shared pieces of the HTTP tests: a transport that trusts the test CA, a dialer that counts its
// dials, and a skip when a server cannot run here.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/hook.h"
#include "tethra/proxy/dialer.h"
#include "tethra/proxy/proxy.h"
#include "tethra_http/http.h"
#include "tethra_http/servers.h"

namespace ks::tethra::testing {

#define KS_REQUIRE_SERVER(s) \
  if (!(s).ok()) GTEST_SKIP() << (s).error()

class countingDialer final : public proxy::Dialer {
 public:
  explicit countingDialer(proxy::DialerPtr inner = nullptr) : inner_(std::move(inner)) {}
  core::Result<ConnPtr> DialContext(const ContextPtr& ctx, const std::string& network,
                                    const std::string& address) override {
    ++dials;
    last = address;
    return (inner_ ? inner_ : proxy::DirectDialer)->DialContext(ctx, network, address);
  }
  std::atomic<int> dials{0};
  std::string last;

 private:
  proxy::DialerPtr inner_;
};

// The proxy package's environment for the life of the object: vars and nothing else.
class FakeEnv {
 public:
  FakeEnv()
      : env_(proxy::getenvHook, [this](const std::string& name) {
          auto it = vars.find(name);
          return it == vars.end() ? std::string() : it->second;
        }) {}
  std::map<std::string, std::string> vars;

 private:
  core::Hook<std::string(const std::string&)>::Override env_;
};

inline std::shared_ptr<CertPool> TestRoots() {
  auto pool = std::make_shared<CertPool>();
  pool->AppendCertsFromPEM(TestPKI::Get().caPEM);
  return pool;
}

// A transport that trusts the test CA only.
inline std::shared_ptr<Transport> TestTransport(Transport::Options o = {}) {
  if (!o.tls) {
    o.tls = std::make_shared<TLSConfig>();
    o.tls->rootCAs = TestRoots();
  }
  return std::make_shared<Transport>(std::move(o));
}

// The body of a GET, or the error's text.
inline std::string Fetch(const Client& c, const std::string& url) {
  auto [resp, err] = c.Get(url);
  if (err) return "error: " + err.message();
  auto [body, rerr] = ReadAll(*resp->body);
  if (rerr) return "error: " + rerr.message();
  return body;
}

}  // namespace ks::tethra::testing
