// Header look-up, the two transport hooks, and AWS requests sent through the HTTP transport.
#include "aws/http.h"

#include "core/fmt.h"
#include "core/strings.h"
#include "tethra_http/netsetup.h"

namespace ks::aws {

std::string HeaderValue(const Headers& headers, std::string_view name) {
  std::string want = core::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (core::ToLower(k) == want) return v;
  }
  return "";
}

const core::Error ErrAnswerTooLarge = core::Error::Sentinel("answer body exceeds the limit of 64 MiB");

namespace {

// The body to its end, or ErrAnswerTooLarge once it holds more than the limit, at once when its
// stated length is more.
core::Result<std::string> ReadCapped(tethra::Reader& body, int64_t stated) {
  if (stated > static_cast<int64_t>(kMaxAnswerBytes)) {
    body.Close();
    return {{}, ErrAnswerTooLarge};
  }
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto [n, err] = body.Read(buf, sizeof buf);
    out.append(buf, n);
    if (out.size() > kMaxAnswerBytes) {
      body.Close();
      return {{}, ErrAnswerTooLarge};
    }
    if (err) {
      if (err.Is(tethra::ErrEOF)) return {std::move(out), {}};
      return {{}, err};
    }
  }
}

}  // namespace

core::Result<HttpResponse> RoundTripThrough(const tethra::RoundTripperPtr& transport, const HttpRequest& request) {
  auto [req, err] = tethra::NewRequest(request.Method, request.Url, request.Body);
  if (err) return {{}, err};
  for (const auto& [k, v] : request.Headers) {
    // The Host field is the URL's; the signature covers that same value.
    if (core::ToLower(k) != "host") req->header.Add(k, v);
  }
  tethra::Client client;
  client.transport = transport;
  client.timeout = request.Timeout;
  auto [resp, derr] = client.Do(req);
  if (derr) return {{}, derr};
  HttpResponse out;
  out.Status = resp->statusCode;
  out.Headers = resp->header.fields();
  auto [body, rerr] = ReadCapped(*resp->body, resp->StatedLength());
  if (rerr) return {{}, rerr};
  out.Body = std::move(body);
  return {out, {}};
}

namespace {

core::Result<HttpResponse> ThroughProcessTransport(const HttpRequest& request) {
  return RoundTripThrough(tethra::ProcessTransport(), request);
}

// A transport of its own for each request, without a proxy and without keeping the connection:
// these requests are few (a credential refresh), and so it always sees the process transport's
// certificate settings as they stand.
core::Result<HttpResponse> Direct(const HttpRequest& request) {
  tethra::Transport::Options o;
  o.disableKeepAlives = true;
  if (auto* t = dynamic_cast<tethra::Transport*>(tethra::ProcessTransport().get())) {
    o.tls = t->options().tls;
    o.tlsHandshakeTimeout = t->options().tlsHandshakeTimeout;
  }
  return RoundTripThrough(std::make_shared<tethra::Transport>(std::move(o)), request);
}

}  // namespace

core::Hook<core::Result<HttpResponse>(const HttpRequest&)> ServiceTransport(ThroughProcessTransport);
core::Hook<core::Result<HttpResponse>(const HttpRequest&)> DirectTransport(Direct);

}  // namespace ks::aws
