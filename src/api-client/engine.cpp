// The request engine.
#include "api-client/engine.h"

#include <zlib.h>

#include <algorithm>

#include "core/clock.h"
#include "log/log.h"
#include "tethra/conn.h"

namespace ks::apiclient {

namespace {

class LogLogger final : public Logger {
 public:
  void Warnf(std::string_view format, const std::vector<core::Arg>& args) override {
    log::Warnf("%s", core::FormatArgs(format, args));
  }
};

// Passes only the first Close to the source; later ones do nothing.
class readOnceCloser final : public tethra::Reader {
 public:
  explicit readOnceCloser(std::unique_ptr<tethra::Reader> r) : r_(std::move(r)) {}
  core::Result<size_t> Read(void* buf, size_t n) override { return r_->Read(buf, n); }
  core::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    return r_->Close();
  }

 private:
  std::unique_ptr<tethra::Reader> r_;
  bool closed_ = false;
};

// Closes a stream on every way out of the request.
struct StreamCloser {
  Stream* s;
  ~StreamCloser() {
    if (s && s->source) s->source->Close();
  }
};

// What reading an answer body to its end gave: at most `keep` of its first bytes, how many bytes
// arrived, and the read's error (none at a clean end; ErrAnswerTooLarge past the limit, and at once,
// before any byte is read, when the stated length is past it).
struct BodyRead {
  std::string kept;
  int64_t total = 0;
  core::Error err;
};

BodyRead ReadBody(tethra::Reader& body, int64_t stated, size_t keep) {
  BodyRead r;
  if (stated > kMaxAnswerBytes) {
    r.err = ErrAnswerTooLarge;
    return r;
  }
  char buf[32 * 1024];
  for (;;) {
    auto [n, err] = body.Read(buf, sizeof buf);
    if (r.kept.size() < keep) r.kept.append(buf, std::min(n, keep - r.kept.size()));
    r.total += static_cast<int64_t>(n);
    if (r.total > kMaxAnswerBytes) {
      r.err = ErrAnswerTooLarge;
      return r;
    }
    if (err) {
      if (err.Is(tethra::ErrBodyTooLong)) r.err = ErrAnswerTooLarge;
      else if (!err.Is(tethra::ErrEOF)) r.err = err;
      return r;
    }
  }
}

// The excerpt of an unexpected payload: its first 50 bytes, every byte outside 32..126 as ".".
std::string Excerpt(std::string_view payload) {
  std::string e(payload.substr(0, 50));
  for (char& c : e) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) c = '.';
  }
  return e;
}

}  // namespace

const core::Error ErrAnswerTooLarge = core::Error::Sentinel("answer body exceeds the limit of 64 MiB");

std::shared_ptr<Logger> LogWarnings() { return std::make_shared<LogLogger>(); }

core::Result<std::shared_ptr<Stream>> streamJson(core::Result<std::string> encoded) {
  if (encoded.err) return {nullptr, encoded.err};
  auto s = std::make_shared<Stream>();
  s->source = tethra::StringReader(std::move(encoded.value));
  s->contentType = "application/json";
  s->gzipIt = true;
  return {s, {}};
}

std::string buildQueryString(const StringMap* query) {
  if (!query || query->empty()) return "";
  tethra::Values v;
  for (const auto& [k, val] : *query) v[k].push_back(val);
  return "?" + tethra::EncodeQuery(v);
}

tethra::RedirectPolicy doNotFollowRedirects(const std::string& name) {
  auto err = core::Error::New(name + " does not follow HTTP redirects");
  return [err](const tethra::Request&, const std::vector<tethra::RequestPtr>&) { return err; };
}

core::Result<std::string> Gzip(std::string_view bytes, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {{}, core::Error::New("gzip: invalid compression level: " + std::to_string(level))};
  }
  std::string out;
  out.resize(deflateBound(&z, bytes.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {{}, core::Error::New("gzip: compression failed")};
  return {std::move(out), {}};
}

Reply Engine::makeRequest(const std::string& method, const std::string& path, const StringMap* query,
                          const Body& body, const Destination& dest) const {
  // 1. Body.
  std::string contentType = "application/json";
  std::string contentEncoding;
  int64_t byteCount = 0;
  std::shared_ptr<Stream> stream = body.stream_;
  if (!stream && body.encode_) {
    auto [s, err] = streamJson(body.encode_());
    if (err) return {nullptr, err};
    stream = s;
  }
  StreamCloser closer{stream.get()};
  std::string inMemory;
  bool haveMemoryBody = false;
  if (stream) {
    contentType = stream->contentType;
    if (gzipEnabled && stream->gzipIt) {
      auto [plain, rerr] = tethra::ReadAll(*stream->source);
      if (rerr) return {nullptr, rerr};
      auto [packed, zerr] = Gzip(plain, compressionLevel);
      if (zerr) return {nullptr, zerr};
      inMemory = std::move(packed);
      haveMemoryBody = true;
      contentEncoding = "gzip";
      byteCount = static_cast<int64_t>(inMemory.size());
    }
  }

  // 2, 3. URL and request.
  std::string url = core::Sprintf("%s/%s%s%s", *profile_.baseURL, profile_.version, path, buildQueryString(query));
  auto [req, rerr] = tethra::NewRequest(method, url, haveMemoryBody ? std::move(inMemory) : std::string());
  if (rerr) return {nullptr, rerr};
  if (stream && !haveMemoryBody) {
    // Sent unchanged with no stated length; the request's close is passed to the source once.
    req->SetBody(std::make_unique<readOnceCloser>(std::move(stream->source)), -1);
  }

  // The answer's body takes no more than the limit from the connection either (ReadBody bounds
  // what it brings).
  req->bodyWireLimit = kMaxAnswerBytes;

  // 4. Header fields.
  for (const auto& [k, v] : Headers) req->header.Set(k, v);
  req->header.Set("Content-Type", contentType);
  if (!contentEncoding.empty()) req->header.Set("Content-Encoding", contentEncoding);

  // 5. Cancel signal and its timer.
  req->ctx = tethra::Context::New();
  uint64_t timer = 0;
  bool timed = http.timeout > core::Duration::zero();
  if (timed) {
    auto ctx = req->ctx;
    timer = core::CurrentClock().Schedule(http.timeout, [ctx] { ctx->Cancel(); });
  }
  auto [answer, err] = http.Do(req);
  if (timed) core::CurrentClock().Cancel(timer);

  // 6. The answer.
  Response resp;
  if (answer) {
    resp = std::make_shared<ApiResponse>();
    resp->StatusCode = answer->statusCode;
    resp->Status = answer->status;
    resp->Header = answer->header;
    resp->ContentLength = answer->contentLength;
    resp->Request = answer->request;
    if (byteCount == 0 && answer->request && answer->request->contentLength > 0) {
      byteCount = answer->request->contentLength;
    }
  } else if (!err) {
    err = core::Error::New("HTTP nil response");
  }
  if (!answer) return {nullptr, err};

  // 7. Status.
  if (!err && answer->statusCode > 299) {
    err = profile_.countBytes
              ? core::Errorf("HTTP Status Code: %s [sending %d bytes]", core::Shown(answer->status), byteCount)
              : core::Errorf("HTTP Status Code: %s", core::Shown(answer->status));
  }

  // 8. Decoding. A body that failed to arrive whole is not decoded: its read error wins.
  bool consumed = false;
  if (dest && answer->contentLength != 0 && method != "HEAD") {
    consumed = true;
    BodyRead got = ReadBody(*answer->body, answer->StatedLength(), static_cast<size_t>(kMaxAnswerBytes));
    core::Error derr = got.err;
    if (!derr) {
      derr = dest(got.kept);
      if (derr.Is(tethra::ErrEOF) && answer->contentLength < 0) derr = {};
    }
    if (!err) err = derr;
  }

  // 10. Finishing the body: the rest is read to its end; a failure to read it is the request's
  // error when there is none yet.
  if (!consumed) {
    BodyRead rest = ReadBody(*answer->body, answer->StatedLength(), 50);
    if (!err && rest.err) {
      err = rest.err;
    } else if (!err && Log && rest.total > 0) {
      Log->Warnf("%s %s unexpected payload[%d] %q",
                 {core::Arg(method), core::Arg(path), core::Arg(rest.total), core::Arg(Excerpt(rest.kept))});
    }
  }
  answer->body->Close();

  // 9. Return.
  return {resp, err};
}

}  // namespace ks::apiclient
