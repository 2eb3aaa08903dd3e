// The client: redirects, the overall time-out and the request's cancel signal, which end the
// exchange through the transport's CancelRequest.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/fmt.h"
#include "tethra/conn.h"
#include "tethra_http/http.h"
#include "tethra_http/netsetup.h"

namespace ks::tethra {

const core::Error ErrUseLastResponse = core::Error::Sentinel("net/http: use last response");

namespace {

// "Get", "Post": the method as it leads an exchange's error.
std::string Op(const std::string& method) {
  std::string s;
  for (size_t i = 0; i < method.size(); ++i)
    s += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                  : std::tolower(static_cast<unsigned char>(method[i])));
  return s;
}

// The address quoted as %q quotes it, cut at 200 characters: its path may be a peer's text (a
// download path of the agent list).
core::Error Wrap(const std::string& method, const std::string& url, const core::Error& err) {
  return core::Error::Wrap(Op(method) + " " + core::Sprintf("%.200q", url) + ": " + err.message(), err);
}

// Watches the client's deadline and the request's cancel signal and, when either comes, cancels
// the exchange under way through the transport, once, on the real clock's timer thread.
class watcher : public std::enable_shared_from_this<watcher> {
 public:
  watcher(RoundTripperPtr transport, core::Duration timeout, ContextPtr ctx)
      : transport_(std::move(transport)), ctx_(std::move(ctx)), timeout_(timeout) {}
  ~watcher() { Stop(); }

  // Starts the watch. The deadline and the cancel signal fire on the real clock's timer thread
  // (an exchange that ends in time only cancels its timer: no wake-up); the deadline's call holds
  // the watcher weakly, the cancel signal's call holds it until it has run.
  void Start() {
    if (timeout_.count() > 0) {
      std::weak_ptr<watcher> weak = weak_from_this();
      std::lock_guard<std::mutex> lock(mu_);
      deadline_ = core::SystemClock().Schedule(timeout_, [weak] {
        if (auto self = weak.lock()) self->Fire(true);
      });
    }
    if (ctx_) ctxID_ = ctx_->OnCancel([this] {
      // Under the context's lock: only marks and schedules; the cancel runs on the timer thread.
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_ || ctxDone_) return;
        ctxDone_ = true;
      }
      // Null while the last owner is destroying the watcher: its Stop cancels then.
      if (auto self = weak_from_this().lock())
        core::SystemClock().Schedule(core::Duration::zero(), [self = std::move(self)] { self->Fire(false); });
    });
  }

  void SetCurrent(RequestPtr req) {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(req);
  }

  // Ends the watch; waits for a cancellation that has begun. A cancel signal that came before the
  // stop still cancels (the exchange may have ended because the transport saw the signal first).
  void Stop() {
    RequestPtr cancelNow;
    uint64_t deadline;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      deadline = deadline_;
      if (ctxDone_ && !fired_) {
        fired_ = true;
        cancelNow = current_;
      }
      done_.wait(lock, [this] { return !firing_; });
    }
    if (ctx_) ctx_->Remove(ctxID_);
    if (deadline != 0) core::SystemClock().Cancel(deadline);
    if (cancelNow) transport_->CancelRequest(*cancelNow);
  }

  // Whether the deadline (not the cancel signal) ended the exchange.
  bool TimedOut() {
    std::lock_guard<std::mutex> lock(mu_);
    return timedOut_;
  }

  // On the timer thread: cancels the exchange unless the watch has stopped or fired already.
  void Fire(bool byDeadline) {
    RequestPtr req;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ || fired_) return;
      fired_ = true;
      firing_ = true;
      if (byDeadline && !ctxDone_) timedOut_ = true;
      req = current_;
    }
    if (req) transport_->CancelRequest(*req);
    std::lock_guard<std::mutex> lock(mu_);
    firing_ = false;
    done_.notify_all();
  }

 private:
  RoundTripperPtr transport_;
  ContextPtr ctx_;
  core::Duration timeout_;
  uint64_t ctxID_ = 0;
  uint64_t deadline_ = 0;  // the deadline's timer, 0 without a time-out
  std::mutex mu_;
  std::condition_variable done_;
  bool ctxDone_ = false;
  bool stopped_ = false;
  bool fired_ = false;
  bool firing_ = false;
  bool timedOut_ = false;
  RequestPtr current_;
};

// Made at first use: ErrTimeout is another file's constant.
core::Error TimeoutError(const char* while_) {
  return core::Error::Wrap(std::string("net/http: request canceled (client timeout exceeded while ") + while_ + ")",
                           ErrTimeout);
}

// The body of a response from Do: its end or its close ends the watch.
class watchedBody final : public Reader {
 public:
  watchedBody(std::unique_ptr<Reader> r, std::shared_ptr<watcher> w) : r_(std::move(r)), w_(std::move(w)) {}
  ~watchedBody() override { Close(); }
  core::Result<size_t> Read(void* buf, size_t n) override {
    auto [k, err] = r_->Read(buf, n);
    if (err && w_) {
      bool timedOut = w_->TimedOut();
      w_->Stop();
      w_.reset();
      if (timedOut && !err.Is(ErrEOF)) err = TimeoutError("reading body");
    }
    return {k, err};
  }
  core::Error Close() override {
    auto err = r_->Close();
    if (w_) {
      w_->Stop();
      w_.reset();
    }
    return err;
  }

 private:
  std::unique_ptr<Reader> r_;
  std::shared_ptr<watcher> w_;
};

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Resolves a Location against the URL it came from.
core::Result<URL> ResolveLocation(const URL& base, const std::string& loc) {
  auto [ref, err] = ParseURL(loc);
  if (err) return {{}, err};
  if (!ref.scheme.empty()) return {ref, {}};
  URL out = base;
  out.user.reset();
  out.fragment = ref.fragment;
  if (!ref.host.empty() || loc.rfind("//", 0) == 0) {
    out.host = ref.host;
    out.path = ref.path;
    out.rawPath = ref.rawPath;
    out.rawQuery = ref.rawQuery;
    return {out, {}};
  }
  out.rawQuery = ref.rawQuery;
  if (ref.path.empty()) {
    if (ref.rawQuery.empty() && !ref.forceQuery) out.rawQuery = base.rawQuery;
    return {out, {}};
  }
  std::string path = ref.path;
  if (path[0] != '/') {
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    path = dir + path;
  }
  // Remove dot segments.
  std::vector<std::string> segs;
  size_t i = 1;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string clean;
  for (auto& s : segs) clean += "/" + s;
  if (trailing || clean.empty()) clean += "/";
  out.path = clean;
  out.rawPath.clear();
  return {out, {}};
}

}  // namespace

core::Result<ResponsePtr> Client::Get(const std::string& url) const {
  auto [req, err] = NewRequest("GET", url);
  if (err) return {nullptr, err};
  return Do(std::move(req));
}

core::Result<ResponsePtr> Client::Do(RequestPtr req) const {
  if (!req) return {nullptr, core::Error::New("net/http: nil Request")};
  // A request sent on behalf of work that may be called off ends with it (tethra::CancelScope).
  req->ctx = CancelScope::Bind(std::move(req->ctx));
  RoundTripperPtr rt = transport ? transport : ProcessTransport();
  const std::string firstMethod = req->method;
  std::shared_ptr<watcher> w;
  if (timeout.count() > 0 || req->ctx) {
    w = std::make_shared<watcher>(rt, timeout, req->ctx);
    w->Start();
  }
  std::vector<RequestPtr> via;
  for (;;) {
    if (w) w->SetCurrent(req);
    auto [resp, err] = rt->RoundTrip(req);
    if (err) {
      if (w) {
        bool timedOut = w->TimedOut();
        w->Stop();
        if (timedOut) err = TimeoutError("awaiting headers");
      }
      return {nullptr, Wrap(req->method, req->url.Redacted(), err)};
    }
    std::string loc = resp->header.Get("Location");
    if (!IsRedirect(resp->statusCode) || loc.empty()) {
      if (w) resp->body = std::make_unique<watchedBody>(std::move(resp->body), w);
      return {std::move(resp), {}};
    }

    // The next request of a redirect: 301, 302 and 303 go on with GET (HEAD stays HEAD) and no
    // body; 307 and 308 send the same method and body again, which needs getBody.
    bool keepBody = resp->statusCode == 307 || resp->statusCode == 308;
    if (keepBody && req->contentLength != 0 && !req->getBody) {
      if (w) resp->body = std::make_unique<watchedBody>(std::move(resp->body), w);
      return {std::move(resp), {}};
    }
    auto [next, uerr] = ResolveLocation(req->url, loc);
    if (uerr) {
      resp->body->Close();
      if (w) w->Stop();
      return {std::move(resp), Wrap(req->method, req->url.Redacted(),
                                    core::Error::New("failed to parse Location header \"" + loc + "\": " + uerr.message()))};
    }
    auto nreq = std::make_shared<Request>();
    nreq->url = next;
    nreq->ctx = req->ctx;
    nreq->bodyWireLimit = req->bodyWireLimit;
    nreq->method = req->method;
    nreq->header = req->header;
    if (keepBody) {
      nreq->contentLength = req->contentLength;
      nreq->getBody = req->getBody;
      if (req->getBody) nreq->body = req->getBody();
    } else {
      if (req->method != "GET" && req->method != "HEAD") nreq->method = "GET";
      nreq->header.Del("Content-Type");
      nreq->header.Del("Content-Length");
    }
    if (next.Hostname() != req->url.Hostname()) {
      nreq->header.Del("Authorization");
      nreq->header.Del("Www-Authenticate");
      nreq->header.Del("Cookie");
      nreq->header.Del("Cookie2");
    }
    via.push_back(req);
    core::Error perr;
    if (checkRedirect) {
      perr = checkRedirect(*nreq, via);
    } else if (via.size() >= 10) {
      perr = core::Error::New("stopped after 10 redirects");
    }
    if (perr.Is(ErrUseLastResponse)) {
      if (w) resp->body = std::make_unique<watchedBody>(std::move(resp->body), w);
      return {std::move(resp), {}};
    }
    if (perr) {
      resp->body->Close();
      if (w) w->Stop();
      return {std::move(resp), Wrap(firstMethod, next.Redacted(), perr)};
    }
    // Read a little of the old body so that its connection can be reused, then close it.
    {
      char buf[2048];
      size_t total = 0;
      for (;;) {
        auto [n, rerr] = resp->body->Read(buf, sizeof buf);
        total += n;
        if (rerr || total >= 2048) break;
      }
      resp->body->Close();
    }
    req = std::move(nreq);
  }
}

}  // namespace ks::tethra
