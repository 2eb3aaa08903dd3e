// Requests per second over one kept-alive connection against nginx on loopback, over TLS and in
// plain HTTP; the "dials" counter shows that the pool kept the connection (1 per run).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "tethra/proxy/dialer.h"
#include "tethra_http/http.h"
#include "tethra_http/servers.h"

namespace ks::tethra {
namespace {

class countingDialer final : public proxy::Dialer {
 public:
  core::Result<ConnPtr> DialContext(const ContextPtr& ctx, const std::string& network,
                                    const std::string& address) override {
    ++dials;
    return proxy::DirectDialer->DialContext(ctx, network, address);
  }
  std::atomic<int> dials{0};
};

testing::Nginx& Server() {
  static testing::Nginx* n = new testing::Nginx;
  return *n;
}

void KeptAlive(benchmark::State& state, bool tls) {
  if (!Server().ok()) {
    state.SkipWithError(Server().error().c_str());
    return;
  }
  auto dialer = std::make_shared<countingDialer>();
  Transport::Options o{.dialer = dialer};
  o.tls = std::make_shared<TLSConfig>();
  o.tls->rootCAs = std::make_shared<CertPool>();
  o.tls->rootCAs->AppendCertsFromPEM(testing::TestPKI::Get().caPEM);
  Client c{.transport = std::make_shared<Transport>(o)};
  std::string url = tls ? Server().https("/hello") : Server().http("/hello");
  for (auto _ : state) {
    auto [resp, err] = c.Get(url);
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    auto body = ReadAll(*resp->body);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dials"] = dialer->dials.load();
}

void BM_KeptAliveHTTPS(benchmark::State& state) { KeptAlive(state, true); }
void BM_KeptAliveHTTP(benchmark::State& state) { KeptAlive(state, false); }
BENCHMARK(BM_KeptAliveHTTPS);
BENCHMARK(BM_KeptAliveHTTP);

}  // namespace
}  // namespace ks::tethra
