// Fuzz target over the HTTP transport's reading of answers: the first byte picks the read chunk
// size and the route, the rest is what the server (or the proxy) says. Direct and through an HTTP
// proxy, an http request reads the response head and its body (gzip included); through the proxy,
// an https request reads the proxy's CONNECT reply first (a TLS handshake over the rest then
// fails). Errors are fine; a body is read to its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tethra/replay_conn.h"
#include "tethra_http/http.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t route = data[0] >> 6;  // 0, 1: direct; 2: http through the proxy; 3: https through it
  tethra::Transport::Options o;
  o.dialer = std::make_shared<tethra::testing::ReplayDialer>(in, (data[0] & 0x3f) * 4 + 1);
  o.disableKeepAlives = data[0] & 1;
  if (route >= 2) {
    auto [proxy, err] = tethra::ParseURL("http://user:secret@127.0.0.1:3128");
    if (err) __builtin_trap();
    o.proxy = tethra::ProxyURL(proxy);
  }
  tethra::Transport t(o);
  auto [req, rerr] = tethra::NewRequest(route == 1 ? "HEAD" : "GET", route == 3 ? "https://db.example/x" : "http://db.example/x");
  if (rerr) __builtin_trap();
  auto [rsp, err] = t.RoundTrip(req);
  if (err) {
    // The proxy's password may show in an error only where the answer itself carries the word.
    const bool leaked = err.message().find("secret") != std::string::npos && in.find("secret") == std::string::npos;
    if (rsp || leaked) __builtin_trap();
    return 0;
  }
  if (!rsp || !rsp->body) __builtin_trap();
  auto [body, berr] = tethra::ReadAll(*rsp->body);
  (void)body;
  (void)berr;
  return 0;
}
