#include "provider/download/download.h"

#include "core/fmt.h"
#include "log/log.h"
#include "tethra_http/http.h"
#include "tethra_http/netsetup.h"

namespace ks::provider::file {

namespace {

// Whether the transport that client sends through accepts any certificate ("skip-certs").
bool SkipsVerification(const tethra::Client& client) {
  tethra::RoundTripperPtr rt = client.transport ? client.transport : tethra::ProcessTransport();
  const auto* t = dynamic_cast<const tethra::Transport*>(rt.get());
  return t && t->options().tls && t->options().tls->insecureSkipVerify;
}

core::Result<Downloaded> downloadFile(const std::string& uri, const std::string& dir, const std::string& pattern,
                                      ByteSink sink) {
  // Only the checksum then stands between what arrives and what runs: said at every download.
  if (SkipsVerification(tethra::DefaultClient())) {
    log::Warn("skip-certs is on: the origin of this download is not checked");
  }
  return download(uri, dir, pattern, sink, httpGet);
}

}  // namespace

core::Result<std::shared_ptr<HttpResponse>> httpGet(const std::string& uri, core::Duration timeout) {
  tethra::Client client = tethra::DefaultClient();
  client.timeout = timeout;
  tethra::RedirectPolicy inner = client.checkRedirect;
  client.checkRedirect = [inner](const tethra::Request& next, const std::vector<tethra::RequestPtr>& via) {
    // A download is checked against a checksum, but what is fetched over plain http after an
    // https start could be anything an observer chose: refused.
    if (!via.empty() && via.back()->url.scheme == "https" && next.url.scheme != "https") {
      return core::Errorf("refusing redirect from https to http: %s", next.url.Redacted());
    }
    if (inner) return inner(next, via);
    if (via.size() >= 10) return core::Error::New("stopped after 10 redirects");
    return core::Error();
  };
  auto [resp, err] = client.Get(uri);
  if (err) return {nullptr, err};
  auto out = std::make_shared<HttpResponse>();
  out->status = resp->statusCode;
  out->contentLength = resp->contentLength;
  std::shared_ptr<tethra::Response> held(std::move(resp));
  out->body = [held](void* buf, size_t n) -> core::Result<size_t> {
    auto [got, rerr] = held->body->Read(buf, n);
    if (rerr.Is(tethra::ErrEOF)) return {got, ErrEOF};
    return {got, rerr};
  };
  return {out, {}};
}

core::Hook<core::Result<Downloaded>(const std::string&, const std::string&, const std::string&, ByteSink)>
    DownloadFile{downloadFile};

}  // namespace ks::provider::file
