#include "provider/download/download.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/fmt.h"
#include "log/log.h"
#include "tethra/conn.h"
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

// Whether no download of uri was asked for before (of the last 256 addresses).
bool FirstDownloadOf(const std::string& uri) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lock(mu);
  if (seen.size() >= 256) seen.clear();
  return seen.insert(uri).second;
}

core::Result<Downloaded> downloadFile(const std::string& uri, const std::string& dir, const std::string& pattern,
                                      ByteSink sink) {
  // Only the checksum then stands between what arrives and what runs: said at the first download
  // of each release, not at each attempt.
  if (SkipsVerification(tethra::DefaultClient())) {
    if (FirstDownloadOf(uri)) {
      log::Warn("skip-certs is on: the origin of this download is not checked");
    } else {
      log::Debug("skip-certs is on: the origin of this download is not checked");
    }
  }
  return download(uri, dir, pattern, sink, [](const std::string& u, core::Duration t) { return httpGet(u, t); });
}

// Ends a body that brings no byte for the idle time: one timer, which looks when the last byte
// came and cancels the request once that is the idle time ago, else looks again when it would be
// (bytes cost a store, not a timer each).
class idleWatch : public std::enable_shared_from_this<idleWatch> {
 public:
  idleWatch(tethra::ContextPtr ctx, core::Duration idle) : ctx_(std::move(ctx)), idle_(idle) {}
  ~idleWatch() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    core::CurrentClock().Cancel(timer_);
  }

  void Start() {
    Touch();
    Arm(idle_);
  }
  void Touch() { last_.store(core::Steady().time_since_epoch().count()); }
  bool Stalled() const { return stalled_.load(); }
  core::Error Err() const {
    return core::Error::Wrap("download stalled: no byte for " + core::FormatDuration(idle_), tethra::ErrTimeout);
  }

 private:
  void Arm(core::Duration after) {
    std::weak_ptr<idleWatch> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    timer_ = core::CurrentClock().Schedule(after, [weak] {
      if (auto self = weak.lock()) self->Check();
    });
  }
  void Check() {
    const core::SteadyTime last{core::SteadyTime::duration(last_.load())};
    const core::Duration quiet = std::chrono::duration_cast<core::Duration>(core::Steady() - last);
    if (quiet < idle_) {
      Arm(idle_ - quiet);
      return;
    }
    stalled_.store(true);
    ctx_->Cancel();
  }

  tethra::ContextPtr ctx_;
  const core::Duration idle_;
  std::atomic<core::SteadyTime::rep> last_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  bool stopped_ = false;
  uint64_t timer_ = 0;
};

}  // namespace

core::Result<std::shared_ptr<HttpResponse>> httpGet(const std::string& uri, core::Duration timeout,
                                                    core::Duration idle) {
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
  auto [req, qerr] = tethra::NewRequest("GET", uri);
  if (qerr) return {nullptr, qerr};
  req->ctx = tethra::Context::New();
  auto [resp, err] = client.Do(req);
  if (err) return {nullptr, err};
  auto watch = std::make_shared<idleWatch>(req->ctx, idle);
  watch->Start();
  auto out = std::make_shared<HttpResponse>();
  out->status = resp->statusCode;
  out->contentLength = resp->contentLength;
  out->statedLength = resp->StatedLength();
  std::shared_ptr<tethra::Response> held(std::move(resp));
  out->body = [held, watch](void* buf, size_t n) -> core::Result<size_t> {
    auto [got, rerr] = held->body->Read(buf, n);
    if (got > 0) watch->Touch();
    if (rerr && watch->Stalled()) return {got, watch->Err()};
    if (rerr.Is(tethra::ErrEOF)) return {got, ErrEOF};
    if (rerr.Is(tethra::ErrBadCompression)) return {got, core::Error::Wrap(rerr.message(), ErrCorruptDownload)};
    return {got, rerr};
  };
  return {out, {}};
}

core::Hook<core::Result<Downloaded>(const std::string&, const std::string&, const std::string&, ByteSink)>
    DownloadFile{downloadFile};

}  // namespace ks::provider::file
