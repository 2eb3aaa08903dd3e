// Requests per second over one kept-alive connection against nginx on loopback, over TLS and in
// plain HTTP; the "dials" counter shows that the pool kept the connection (1 per run).
//
// The peer: libcurl's easy handle against the same nginx, bare and with the same overall time-out,
// so that the ratio can be read off one run. The "APISettings" case is what the API client does
// per request: a client with the default overall time-out, a cancel context per request and a
// clock timer that cancels it. nginx is stopped and its folder removed when the program ends.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <memory>

#include "core/clock.h"
#include "tethra/proxy/dialer.h"
#include "tethra_http/http.h"
#include "tethra_http/netsetup.h"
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

// Destroyed at exit: stops nginx and removes its folder.
testing::Nginx& Server() {
  static testing::Nginx n;
  return n;
}

enum class Settings { kBare, kAPI };

void KeptAlive(benchmark::State& state, bool tls, Settings settings) {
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
  if (settings == Settings::kAPI) c.timeout = kDefaultClientTimeout;
  std::string url = tls ? Server().https("/hello") : Server().http("/hello");
  for (auto _ : state) {
    auto [req, rerr] = NewRequest("GET", url);
    uint64_t timer = 0;
    if (settings == Settings::kAPI) {
      req->ctx = Context::New();
      timer = core::CurrentClock().Schedule(kDefaultClientTimeout, [ctx = req->ctx] { ctx->Cancel(); });
    }
    auto [resp, err] = c.Do(req);
    if (settings == Settings::kAPI) core::CurrentClock().Cancel(timer);
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    auto body = ReadAll(*resp->body);
    resp->body->Close();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dials"] = dialer->dials.load();
}

void BM_KeptAliveHTTPS(benchmark::State& state) { KeptAlive(state, true, Settings::kBare); }
void BM_KeptAliveHTTPS_APISettings(benchmark::State& state) { KeptAlive(state, true, Settings::kAPI); }
void BM_KeptAliveHTTP(benchmark::State& state) { KeptAlive(state, false, Settings::kBare); }
BENCHMARK(BM_KeptAliveHTTPS)->UseRealTime();
BENCHMARK(BM_KeptAliveHTTPS_APISettings)->UseRealTime();
BENCHMARK(BM_KeptAliveHTTP)->UseRealTime();

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl's easy handle, reused so that it keeps its connection; timeout 0: none.
void Curl(benchmark::State& state, bool tls, long timeoutMs) {
  if (!Server().ok()) {
    state.SkipWithError(Server().error().c_str());
    return;
  }
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURL* h = initialised ? curl_easy_init() : nullptr;
  if (!h) {
    state.SkipWithError("curl_easy_init failed");
    return;
  }
  std::string url = tls ? Server().https("/hello") : Server().http("/hello");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, testing::TestPKI::Get().caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");  // the transport asks for gzip too
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  long connects = 0;
  for (auto _ : state) {
    body.clear();
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    long n = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n);
    connects += n;
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations());
  state.counters["dials"] = static_cast<double>(connects);
}

void BM_CurlHTTPS(benchmark::State& state) { Curl(state, true, 0); }
void BM_CurlHTTPS_Timeout(benchmark::State& state) {
  Curl(state, true, std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultClientTimeout).count());
}
void BM_CurlHTTP(benchmark::State& state) { Curl(state, false, 0); }
BENCHMARK(BM_CurlHTTPS)->UseRealTime();
BENCHMARK(BM_CurlHTTPS_Timeout)->UseRealTime();
BENCHMARK(BM_CurlHTTP)->UseRealTime();

}  // namespace
}  // namespace ks::tethra
