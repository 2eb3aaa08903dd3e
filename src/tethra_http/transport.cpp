// The transport: HTTP/1.1 exchanges over pooled connections with Boost.Beast's parser and
// serializer (synchronous, over a stream adapter on Conn), HTTP proxies (absolute-form requests
// for http, CONNECT tunnels for https), TLS, transparent gzip and the idle close of pooled
// connections.
#include <zlib.h>

// The parser's debug assertions stay off in every build, as in release builds: one of them is
// stricter than the code it guards (a final chunk "0\r\n" met again with a single byte of its
// trailer behind it, as when an answer arrives a byte at a time) and would end a test build on a
// well-formed answer.
#define BOOST_DISABLE_ASSERTS
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#undef BOOST_DISABLE_ASSERTS
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "core/strconv.h"
#include "core/strings.h"
#include "tethra/hostport.h"
#include "tethra_http/http.h"
#include "tethra_http/limits.h"
#include "tethra_http/tls.h"

namespace ks::tethra {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Made at first use: ErrCanceled is another file's constant.
const core::Error& RequestCanceled() {
  static const core::Error e = core::Error::Wrap("net/http: request canceled", ErrCanceled);
  return e;
}

// What the transport takes of an answer. The head (status line and fields) holds at most
// kHeaderLimit bytes; a field's name and its value each at most kMaxFieldValue bytes (what Beast's
// field store can hold: it throws on longer ones); the head and the trailer together at most
// kFieldCount fields, far more than any server sends. A connection's buffer holds at most
// kBufferLimit bytes, which bounds a chunk's size line and the trailer too. Anything beyond fails
// the exchange with an error.
constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kFieldCount = 1000;
constexpr size_t kBufferLimit = kHeaderLimit + 64 * 1024;

// The transport's own faults of an answer, as the parser's error codes.
enum class answerFault { fieldTooLong = 1, tooManyFields };

class answerFaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ks.http.answer"; }
  std::string message(int ev) const override {
    switch (static_cast<answerFault>(ev)) {
      case answerFault::fieldTooLong: return core::Sprintf("header field longer than %d bytes", kMaxFieldValue);
      case answerFault::tooManyFields: return core::Sprintf("more than %d header fields", kFieldCount);
    }
    return "answer fault";
  }
};

error_code AnswerFault(answerFault f) {
  static const answerFaultCategory category;
  return {static_cast<int>(f), category};
}

// Beast's response parser with the limits above: a field too long for the field store, or one
// field too many, fails the parse with an error instead of an exception.
template <class Body>
class limitedParser final : public bhttp::response_parser<Body> {
 public:
  limitedParser() {
    this->header_limit(kHeaderLimit);
    this->body_limit(boost::none);
  }

 private:
  void on_field_impl(bhttp::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                     error_code& ec) override {
    if (nameText.size() > kMaxFieldValue || value.size() > kMaxFieldValue) {
      ec = AnswerFault(answerFault::fieldTooLong);
      return;
    }
    if (++fields_ > kFieldCount) {
      ec = AnswerFault(answerFault::tooManyFields);
      return;
    }
    this->get().insert(name, nameText, value);
  }

  size_t fields_ = 0;
};

// Beast's synchronous stream over a Conn: keeps the Conn's own error for the caller and counts
// what it read.
class ConnStream {
 public:
  explicit ConnStream(Conn* c) : c_(c) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto [n, err] = c_->Read(b.data(), b.size());
      if (n > 0) {
        bytesRead += n;
        return n;
      }
      if (err.Is(ErrEOF)) {
        ec = boost::asio::error::eof;
      } else {
        this->err = err;
        ec = boost::asio::error::connection_aborted;
      }
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Hands the serializer's buffers to the connection in one write (one send, one TLS record):
  // small buffers are gathered into a copy of up to kGather bytes; a buffer larger than that
  // goes out on its own, uncopied. Returns the count written, as a write_some may.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    gather_.clear();
    const void* single = nullptr;
    size_t singleSize = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (single == nullptr && gather_.empty()) {
        single = b.data();
        singleSize = b.size();
        continue;
      }
      if (gather_.empty()) {
        if (singleSize >= kGather) break;
        gather_.append(static_cast<const char*>(single), singleSize);
      }
      size_t room = kGather - gather_.size();
      if (room == 0) break;
      gather_.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
    }
    const void* data = gather_.empty() ? single : gather_.data();
    size_t size = gather_.empty() ? singleSize : gather_.size();
    if (size == 0) return 0;
    auto [n, err] = c_->Write(data, size);
    if (err) {
      this->err = err;
      ec = boost::asio::error::connection_aborted;
    }
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  core::Error err;
  size_t bytesRead = 0;

 private:
  static constexpr size_t kGather = 16 * 1024;
  Conn* c_;
  std::string gather_;  // reused across the writes of one exchange
};

// The error for a failed Beast operation: the connection's own, else the parser's.
core::Error StreamError(const ConnStream& s, const error_code& ec) {
  if (s.err) return s.err;
  if (ec == bhttp::error::end_of_stream) return ErrEOF;
  if (ec == bhttp::error::partial_message) return ErrUnexpectedEOF;
  return core::Error::New("net/http: malformed HTTP response: " + ec.message());
}

// Runs one of Beast's reads over s. An exception from it (of a limit that Beast enforces by
// throwing, or memory) fails the read instead of escaping: the peer's bytes end the exchange,
// never the program. A panic goes on.
template <class ReadFn>
void GuardedRead(ConnStream& s, error_code& ec, ReadFn&& read) {
  try {
    read();
  } catch (const core::Panic&) {
    throw;
  } catch (const std::exception& e) {
    if (!s.err) s.err = core::Error::New(std::string("net/http: cannot read HTTP response: ") + e.what());
    ec = boost::asio::error::connection_aborted;
  }
}

std::string S(boost::beast::string_view v) { return std::string(v.data(), v.size()); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string DefaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

std::string CanonicalAddr(const URL& u) {
  std::string port = u.Port();
  return JoinHostPort(u.Hostname(), port.empty() ? DefaultPort(u.scheme) : port);
}

std::string BasicAuth(const Userinfo& u) {
  return "Basic " + detail::Base64(u.username + ":" + (u.passwordSet ? u.password : ""));
}

// One exchange's cancellation: the dial's context and the connection, once there is one.
struct reqState {
  ContextPtr ctx = Context::New();
  std::mutex mu;
  ConnPtr conn;
  bool cancelled = false;

  void Cancel() {
    ConnPtr c;
    {
      std::lock_guard<std::mutex> lock(mu);
      cancelled = true;
      c = conn;
    }
    ctx->Cancel();
    if (c) c->Close();
  }
  // False when the exchange was cancelled already: the caller closes the connection.
  bool SetConn(const ConnPtr& c) {
    std::lock_guard<std::mutex> lock(mu);
    if (cancelled) return false;
    conn = c;
    return true;
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> lock(mu);
    return cancelled;
  }
};

struct persistConn {
  ConnPtr conn;  // what HTTP is spoken over (plain or TLS)
  std::string key;
  boost::beast::flat_buffer buf{kBufferLimit};
  bool reused = false;
  bool absoluteForm = false;  // an http request through a proxy
  std::optional<URL> proxy;
  SteadyClock::time_point idleSince;
};
using PConnPtr = std::unique_ptr<persistConn>;

bool Idempotent(const Request& r) {
  return r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE" ||
         r.header.Has("Idempotency-Key");
}

// A field name is a token: letters, digits and !#$%&'*+-.^_`|~.
bool ValidFieldName(std::string_view name) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos;
  });
}

// Every field of the request as it will be written: a name that is no token, a value with a
// control byte (a CR or LF would end the field, or the head, where the value meant to go on), or
// one longer than a field may be (the head's fields throw on it), fails the request before
// anything is sent. The error names the field, never its value (a token).
core::Error CheckHeader(const Header& h) {
  for (const auto& [name, value] : h.fields()) {
    if (!ValidFieldName(name) || name.size() > kMaxFieldValue) {
      return core::Errorf("net/http: invalid header field name %.200q", name);
    }
    if (core::HasControlByte(value)) return core::Errorf("net/http: invalid header field value for %.200q", name);
    if (value.size() > kMaxFieldValue) {
      return core::Errorf("net/http: header field value for %.200q too long: %d bytes, at most %d", name, value.size(),
                          kMaxFieldValue);
    }
  }
  return {};
}

}  // namespace

// Shared by the transport and the bodies it hands out, which may outlive it.
struct transportState : std::enable_shared_from_this<transportState> {
  Transport::Options opt;
  detail::TLSClientConfig tls;

  std::mutex mu;
  std::map<std::string, std::vector<PConnPtr>> idle;  // newest last
  int idleCount = 0;
  bool stopping = false;
  // The idle close: one call on the real clock's timer thread, due when the oldest idle
  // connection has been idle for idleConnTimeout (0: none scheduled).
  uint64_t reapTimer = 0;
  std::multimap<const Request*, std::shared_ptr<reqState>> inflight;

  ~transportState() { Shutdown(); }

  void Shutdown() {
    std::vector<PConnPtr> closing;
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      TakeAllIdle(&closing);
      if (reapTimer != 0) core::SystemClock().Cancel(reapTimer);
      reapTimer = 0;
    }
    for (auto& pc : closing) pc->conn->Close();
  }

  void TakeAllIdle(std::vector<PConnPtr>* out) {
    for (auto& [key, list] : idle)
      for (auto& pc : list) out->push_back(std::move(pc));
    idle.clear();
    idleCount = 0;
  }

  // Gives a connection back to the pool, or closes it.
  void Put(PConnPtr pc) {
    {
      std::lock_guard<std::mutex> lock(mu);
      auto& list = idle[pc->key];
      if (!stopping && !opt.disableKeepAlives && pc->buf.size() == 0 &&
          static_cast<int>(list.size()) < std::max(opt.maxIdleConnsPerHost, 1)) {
        pc->reused = true;
        pc->idleSince = SteadyClock::now();
        list.push_back(std::move(pc));
        ++idleCount;
        if (opt.idleConnTimeout.count() > 0 && reapTimer == 0) ScheduleReap(opt.idleConnTimeout);
        return;
      }
      if (list.empty()) idle.erase(pc->key);
    }
    pc->conn->Close();
  }

  // The newest idle connection for key that its server has not given up, or null. An idle
  // connection has nothing to read: once it has (the end of the stream, an alert, anything) the
  // server is done with it, which it may be right after an answer that did not say so.
  PConnPtr TakeIdle(const std::string& key) {
    for (;;) {
      PConnPtr pc;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        pc = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
        --idleCount;
      }
      auto idleFor = SteadyClock::now() - pc->idleSince;
      if ((opt.idleConnTimeout.count() <= 0 || idleFor < opt.idleConnTimeout) && !pc->conn->ReadReady()) return pc;
      pc->conn->Close();
    }
  }

  // Under mu: the idle close runs after d. Its call holds the state weakly: a state that is gone
  // has closed its connections already.
  void ScheduleReap(core::Duration d) {
    std::weak_ptr<transportState> weak = weak_from_this();
    reapTimer = core::SystemClock().Schedule(d, [weak] {
      if (auto self = weak.lock()) self->Reap();
    });
  }

  // On the timer thread: closes the connections idle for idleConnTimeout (closing only shuts the
  // socket: no exchange with the server) and schedules the next close while some stay idle.
  void Reap() {
    std::vector<PConnPtr> expired;
    {
      std::lock_guard<std::mutex> lock(mu);
      reapTimer = 0;
      if (stopping) return;
      auto now = SteadyClock::now();
      auto next = SteadyClock::time_point::max();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& list = it->second;
        for (auto c = list.begin(); c != list.end();) {
          auto until = (*c)->idleSince + opt.idleConnTimeout;
          if (until <= now) {
            expired.push_back(std::move(*c));
            c = list.erase(c);
            --idleCount;
          } else {
            next = std::min(next, until);
            ++c;
          }
        }
        it = list.empty() ? idle.erase(it) : std::next(it);
      }
      if (next != SteadyClock::time_point::max()) ScheduleReap(next - now);
    }
    for (auto& pc : expired) pc->conn->Close();
  }

  void Register(const Request* r, const std::shared_ptr<reqState>& st) {
    std::lock_guard<std::mutex> lock(mu);
    inflight.emplace(r, st);
  }
  void Unregister(const Request* r, const std::shared_ptr<reqState>& st) {
    std::lock_guard<std::mutex> lock(mu);
    auto [a, b] = inflight.equal_range(r);
    for (auto it = a; it != b; ++it)
      if (it->second == st) {
        inflight.erase(it);
        return;
      }
  }
  void Cancel(const Request* r) {
    std::vector<std::shared_ptr<reqState>> states;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto [a, b] = inflight.equal_range(r);
      for (auto it = a; it != b; ++it) states.push_back(it->second);
    }
    for (auto& st : states) st->Cancel();
  }
};

namespace {

// Keeps an exchange registered for CancelRequest, and bound to the request's own cancel signal,
// until its body is done.
class exchangeGuard {
 public:
  exchangeGuard(std::shared_ptr<transportState> t, RequestPtr req)
      : t_(std::move(t)), req_(std::move(req)), st_(std::make_shared<reqState>()) {
    t_->Register(req_.get(), st_);
    if (req_->ctx) ctxID_ = req_->ctx->OnCancel([st = st_] { st->Cancel(); });
  }
  ~exchangeGuard() {
    if (req_->ctx) req_->ctx->Remove(ctxID_);
    t_->Unregister(req_.get(), st_);
  }
  exchangeGuard(const exchangeGuard&) = delete;
  exchangeGuard& operator=(const exchangeGuard&) = delete;

  reqState& st() { return *st_; }
  // The error to report: cancellation wins over what the connection said.
  core::Error Fail(const core::Error& err) { return st_->Cancelled() ? RequestCanceled() : err; }

 private:
  std::shared_ptr<transportState> t_;
  RequestPtr req_;
  std::shared_ptr<reqState> st_;
  uint64_t ctxID_ = 0;
};

class emptyBody final : public Reader {
 public:
  core::Result<size_t> Read(void*, size_t n) override { return {0, n == 0 ? core::Error{} : ErrEOF}; }
};

using Parser = limitedParser<bhttp::buffer_body>;

// A response body as it arrives; at its end the connection goes back to the pool. It counts what
// it takes from the connection (framing included) and fails once that is past wireLimit (-1: no
// bound).
class bodyReader final : public Reader {
 public:
  bodyReader(std::shared_ptr<transportState> t, PConnPtr pc, std::unique_ptr<Parser> p,
             std::unique_ptr<exchangeGuard> guard, bool keepAlive, int64_t wireLimit)
      : t_(std::move(t)),
        pc_(std::move(pc)),
        p_(std::move(p)),
        guard_(std::move(guard)),
        keepAlive_(keepAlive),
        wireLimit_(wireLimit) {}
  ~bodyReader() override { Close(); }

  core::Result<size_t> Read(void* buf, size_t n) override {
    if (closed_) return {0, core::Error::New("http: read on closed response body")};
    if (n == 0) return {0, {}};
    if (err_) return {0, err_};
    ConnStream s(pc_->conn.get());
    const int64_t before = wire_;
    for (;;) {
      if (wireLimit_ >= 0 && wire_ > wireLimit_) {
        err_ = core::Error::Wrap(core::Sprintf("http: body read past %d bytes", wireLimit_), ErrBodyTooLong);
        Release(false);
        return {0, err_};
      }
      auto& body = p_->get().body();
      body.data = buf;
      body.size = n;
      error_code ec;
      GuardedRead(s, ec, [&] { bhttp::read_some(s, pc_->buf, *p_, ec); });
      wire_ = before + static_cast<int64_t>(s.bytesRead);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - body.size;
      if (ec) {
        err_ = guard_->Fail(StreamError(s, ec));
        if (err_.Is(ErrEOF)) err_ = ErrUnexpectedEOF;
        Release(false);
        return {got, got > 0 ? core::Error{} : err_};
      }
      if (p_->is_done()) {
        err_ = ErrEOF;
        Release(keepAlive_);
        return {got, got > 0 ? core::Error{} : err_};
      }
      if (got > 0) return {got, {}};
    }
  }

  core::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    Release(false);
    return {};
  }

  // What the body has taken from the connection so far.
  int64_t Wire() const { return wire_; }

 private:
  void Release(bool reuse) {
    if (!pc_) return;
    bool cancelled = guard_->st().Cancelled();
    guard_.reset();
    if (reuse && !cancelled)
      t_->Put(std::move(pc_));
    else
      pc_->conn->Close();
    pc_.reset();
  }

  std::shared_ptr<transportState> t_;
  PConnPtr pc_;
  std::unique_ptr<Parser> p_;
  std::unique_ptr<exchangeGuard> guard_;
  bool keepAlive_;
  const int64_t wireLimit_;
  int64_t wire_ = 0;
  bool closed_ = false;
  core::Error err_;
};

// What a gzip body may take from the connection for what it inflates to: kInflateFloor bytes, and
// kInflatePace more for each byte inflated. A compressor's output stays far within it: deflate's
// worst case (stored blocks) adds 5 bytes to 64 KiB, a flush 5 to 10 bytes, and a chunk's framing
// a few bytes to a chunk of kilobytes, while the floor holds a header with long name and comment
// fields and the first blocks of any stream. A stream that goes past it inflates to next to
// nothing for what it costs, as empty blocks or empty members sent without end do (each 5 or 20
// bytes that inflate to none), and would otherwise be read and inflated until a time-out ends it:
// refused, such a body costs at most the floor and twice what it inflated to, which the callers'
// limits on inflated bytes bound.
constexpr int64_t kInflateFloor = 1 << 20;
constexpr int64_t kInflatePace = 2;

// Inflates a gzip body that the transport asked for, member after member (a member whose end is
// followed by another member's header goes on with it). The compressed stream ends the body: at
// its end the body beneath ends too (then its connection can be reused), or the read fails with
// "gzip: data after the end of the compressed stream", which Is() ErrBadCompression, and the
// connection is closed: what a server sends past its stream (up to a stated length of any size,
// or until its connection ends) is never read. A body that ends before its compressed stream does
// fails with "gzip: unexpected EOF", which Is() ErrBadCompression when the body's end was framed
// (its Content-Length or last chunk came): the server sent a stream cut short. A body whose end is
// the connection's may have been cut by the network instead, and fails with ErrUnexpectedEOF, as
// does a framed body whose connection ended before its end. A body that takes more from its
// connection than kInflateFloor and kInflatePace allow fails with ErrBadCompression too.
class gzipReader final : public Reader {
 public:
  gzipReader(std::unique_ptr<bodyReader> r, bool framed) : r_(std::move(r)), framed_(framed) {
    zs_ = {};
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~gzipReader() override {
    if (ok_) inflateEnd(&zs_);
  }

  core::Result<size_t> Read(void* buf, size_t n) override {
    if (n == 0) return {0, {}};
    if (err_) return {0, err_};
    if (!ok_) return {0, err_ = core::Error::New("gzip: cannot initialise the inflater")};
    for (;;) {
      if (zs_.avail_in == 0 && !eof_) {
        if (core::Error e = Paced()) return {0, err_ = e};
        if (core::Error e = Fill()) return {0, err_ = e};
      }
      zs_.next_out = static_cast<Bytef*>(buf);
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = std::min<size_t>(n, 1u << 30) - zs_.avail_out;
      inflated_ += static_cast<int64_t>(got);
      if (rc == Z_STREAM_END) {
        if (core::Error e = NextMember()) {
          err_ = e;
          return {got, got > 0 ? core::Error{} : err_};
        }
        if (got > 0) return {got, {}};
        continue;
      }
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        err_ = core::Error::Wrap(zs_.total_out == 0 && zs_.total_in < 10 ? "gzip: invalid header" : "flate: corrupt input",
                                 ErrBadCompression);
        return {got, got > 0 ? core::Error{} : err_};
      }
      if (got > 0) return {got, {}};
      if (eof_ && zs_.avail_in == 0) {
        err_ = framed_ ? core::Error::Wrap("gzip: unexpected EOF", ErrBadCompression) : ErrUnexpectedEOF;
        return {0, err_};
      }
    }
  }

  core::Error Close() override { return r_->Close(); }

 private:
  // Reads more of the body behind what in_ still holds (moved to its start). The body's end sets
  // eof_; another failure of the read is returned.
  core::Error Fill() {
    if (zs_.avail_in > 0) std::memmove(in_, zs_.next_in, zs_.avail_in);
    zs_.next_in = reinterpret_cast<Bytef*>(in_);
    auto [k, err] = r_->Read(in_ + zs_.avail_in, sizeof in_ - zs_.avail_in);
    zs_.avail_in += static_cast<uInt>(k);
    if (k == 0 && err) {
      if (!err.Is(ErrEOF)) return err;
      eof_ = true;
    }
    return {};
  }

  // The refusal of a body that has cost more than its pace allows, which closes it; none while it
  // keeps within.
  core::Error Paced() {
    if (r_->Wire() <= kInflateFloor + kInflatePace * inflated_) return {};
    r_->Close();
    return core::Error::Wrap(core::Sprintf("gzip: %d bytes read for %d bytes inflated", r_->Wire(), inflated_),
                             ErrBadCompression);
  }

  // After a member's end: none when another member's header follows (the inflater is then reset
  // for it); ErrEOF when the body beneath ends there (a read that fails there ends it too: what
  // was inflated is whole); else the body goes on with other bytes, and is closed unread.
  core::Error NextMember() {
    while (zs_.avail_in < 2 && !eof_) {
      if (core::Error e = Paced()) return e;
      if (Fill()) eof_ = true;
    }
    if (zs_.avail_in == 0) return ErrEOF;
    if (zs_.avail_in >= 2 && zs_.next_in[0] == 0x1f && zs_.next_in[1] == 0x8b) {
      if (inflateReset(&zs_) == Z_OK) return {};
    }
    r_->Close();
    return core::Error::Wrap("gzip: data after the end of the compressed stream", ErrBadCompression);
  }

  std::unique_ptr<bodyReader> r_;
  const bool framed_;
  z_stream zs_;
  bool ok_ = false;
  bool eof_ = false;
  int64_t inflated_ = 0;
  core::Error err_;
  char in_[16 * 1024];
};

std::string StatusText(int code, boost::beast::string_view reason) {
  std::string r = S(reason);
  if (r.empty()) r = S(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
  if (r == "<unknown-status>") r.clear();
  return std::to_string(code) + (r.empty() ? "" : " " + r);
}

}  // namespace

struct Transport::Impl {
  std::shared_ptr<transportState> t;

  // Opens the connection for a request: dial, proxy tunnel, TLS.
  core::Result<PConnPtr> Dial(const Request& req, reqState& st, const std::optional<URL>& proxy,
                              const std::string& key, const std::string& target);
  core::Error Connect(persistConn& pc, const std::string& target, const URL& proxy, core::Duration within);
  // One exchange over pc; *retry says whether it failed before anything came back on a reused
  // connection.
  core::Result<ResponsePtr> Exchange(const RequestPtr& req, std::unique_ptr<exchangeGuard>& guard, PConnPtr pc,
                                     bool* retry);
};

Transport::Transport(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->t = std::make_shared<transportState>();
  impl_->t->opt = std::move(options);
}

Transport::~Transport() { impl_->t->Shutdown(); }

Transport::Options& Transport::options() { return impl_->t->opt; }
const Transport::Options& Transport::options() const { return impl_->t->opt; }

int Transport::IdleConnCount() const {
  std::lock_guard<std::mutex> lock(impl_->t->mu);
  return impl_->t->idleCount;
}

void Transport::CancelRequest(const Request& req) { impl_->t->Cancel(&req); }

core::Result<PConnPtr> Transport::Impl::Dial(const Request& req, reqState& st, const std::optional<URL>& proxy,
                                             const std::string& key, const std::string& target) {
  const Options& opt = t->opt;
  proxy::DialerPtr dialer = opt.dialer ? opt.dialer : proxy::DirectDialer;
  std::string addr = proxy ? CanonicalAddr(*proxy) : target;
  auto [raw, err] = dialer->DialContext(st.ctx, "tcp", addr);
  if (err) {
    if (st.Cancelled()) return {nullptr, RequestCanceled()};
    return {nullptr, proxy ? core::Error::Wrap("proxyconnect tcp: " + err.message(), err) : err};
  }
  if (!st.SetConn(raw)) {
    raw->Close();
    return {nullptr, RequestCanceled()};
  }
  auto pc = std::make_unique<persistConn>();
  pc->conn = raw;
  pc->key = key;
  pc->proxy = proxy;
  auto fail = [&](const core::Error& e) -> core::Result<PConnPtr> {
    pc->conn->Close();
    return {nullptr, st.Cancelled() ? RequestCanceled() : e};
  };
  auto handshake = [&](const std::string& name) -> core::Error {
    auto [tc, herr] = t->tls.Handshake(pc->conn, name, opt.tls, opt.tlsHandshakeTimeout);
    if (herr) return herr;
    pc->conn = tc;
    if (!st.SetConn(tc)) return RequestCanceled();
    return {};
  };
  if (proxy && proxy->scheme == "https") {
    if (auto e = handshake(proxy->Hostname())) return fail(e);
  }
  if (proxy && req.url.scheme == "https") {
    if (auto e = Connect(*pc, target, *proxy, dialer->DialTimeout())) return fail(e);
  }
  if (req.url.scheme == "https") {
    if (auto e = handshake(req.url.Hostname())) return fail(e);
  }
  pc->absoluteForm = proxy && req.url.scheme == "http";
  return {std::move(pc), {}};
}

core::Error Transport::Impl::Connect(persistConn& pc, const std::string& target, const URL& proxy,
                                     core::Duration within) {
  ConnStream s(pc.conn.get());
  bhttp::request<bhttp::empty_body> r{bhttp::verb::connect, target, 11};
  r.set(bhttp::field::host, target);
  if (proxy.user) r.set(bhttp::field::proxy_authorization, BasicAuth(*proxy.user));
  if (within.count() > 0) pc.conn->SetDeadline(core::Now() + within);
  error_code ec;
  bhttp::write(s, r, ec);
  if (ec) return StreamError(s, ec);
  limitedParser<bhttp::empty_body> p;
  p.skip(true);
  GuardedRead(s, ec, [&] { bhttp::read_header(s, pc.buf, p, ec); });
  if (within.count() > 0) pc.conn->SetDeadline(core::Time{});
  if (ec) return core::Error::Wrap("proxyconnect: " + StreamError(s, ec).message(), StreamError(s, ec));
  int code = p.get().result_int();
  if (code != 200)
    return core::Error::New("proxyconnect " + target + ": " + core::Shown(StatusText(code, p.get().reason())));
  if (pc.buf.size() != 0) return core::Error::New("proxyconnect " + target + ": proxy sent data before the tunnel");
  return {};
}

core::Result<ResponsePtr> Transport::Impl::Exchange(const RequestPtr& req, std::unique_ptr<exchangeGuard>& guard,
                                                    PConnPtr pc, bool* retry) {
  const Options& opt = t->opt;
  *retry = false;
  ConnStream s(pc->conn.get());
  const URL& u = req->url;

  bhttp::request<bhttp::buffer_body> hr;
  hr.method_string(req->method);
  hr.target(pc->absoluteForm ? u.String() : req->RequestURI());
  hr.version(11);
  hr.set(bhttp::field::host, req->header.Has("Host") ? req->header.Get("Host") : u.host);
  for (auto& [k, v] : req->header.fields()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    hr.insert(k, v);
  }
  if (pc->absoluteForm && pc->proxy->user && !req->header.Has("Proxy-Authorization"))
    hr.set(bhttp::field::proxy_authorization, BasicAuth(*pc->proxy->user));
  bool askedGzip = !opt.disableCompression && !req->header.Has("Accept-Encoding") && !req->header.Has("Range") &&
                   req->method != "HEAD";
  if (askedGzip) hr.set(bhttp::field::accept_encoding, "gzip");
  bool closeAsked = opt.disableKeepAlives || EqualFold(req->header.Get("Connection"), "close");
  if (opt.disableKeepAlives) hr.set(bhttp::field::connection, "close");
  bool hasBody = req->body != nullptr;
  if (hasBody && req->contentLength >= 0)
    hr.content_length(static_cast<uint64_t>(req->contentLength));
  else if (hasBody)
    hr.chunked(true);
  else if (req->method == "POST" || req->method == "PUT" || req->method == "PATCH")
    hr.content_length(0);

  // The request.
  core::Error werr;
  {
    bhttp::request_serializer<bhttp::buffer_body> sr{hr};
    hr.body().data = nullptr;
    hr.body().size = 0;
    hr.body().more = hasBody;
    error_code ec;
    if (!hasBody) {
      bhttp::write(s, sr, ec);
      if (ec) werr = StreamError(s, ec);
    } else {
      bhttp::write_header(s, sr, ec);
      if (ec) werr = StreamError(s, ec);
      std::vector<char> chunk(64 * 1024);
      int64_t sent = 0;
      while (!werr) {
        auto [n, rerr] = req->body->Read(chunk.data(), chunk.size());
        if (n > 0) {
          sent += static_cast<int64_t>(n);
          if (req->contentLength >= 0 && sent > req->contentLength) {
            werr = core::Error::New(core::Sprintf("http: ContentLength=%d with Body length %d", req->contentLength, sent));
            break;
          }
          hr.body().data = chunk.data();
          hr.body().size = n;
          hr.body().more = true;
          bhttp::write(s, sr, ec);
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) werr = StreamError(s, ec);
        }
        if (werr) break;
        if (rerr) {
          if (!rerr.Is(ErrEOF)) {
            werr = rerr;
          } else if (req->contentLength >= 0 && sent != req->contentLength) {
            werr = core::Error::New(core::Sprintf("http: ContentLength=%d with Body length %d", req->contentLength, sent));
          } else {
            hr.body().data = nullptr;
            hr.body().size = 0;
            hr.body().more = false;
            bhttp::write(s, sr, ec);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) werr = StreamError(s, ec);
          }
          break;
        }
      }
      req->body->Close();
    }
  }
  if (werr) {
    pc->conn->Close();
    *retry = pc->reused && !guard->st().Cancelled();
    return {nullptr, guard->Fail(werr)};
  }

  // The answer's head; informational answers are skipped.
  if (opt.responseHeaderTimeout.count() > 0) pc->conn->SetReadDeadline(core::Now() + opt.responseHeaderTimeout);
  auto p = std::make_unique<Parser>();
  error_code ec;
  for (;;) {
    if (req->method == "HEAD") p->skip(true);
    GuardedRead(s, ec, [&] { bhttp::read_header(s, pc->buf, *p, ec); });
    if (ec) break;
    int code = p->get().result_int();
    if (code < 100 || code > 199 || code == 101) break;
    p = std::make_unique<Parser>();
  }
  if (opt.responseHeaderTimeout.count() > 0) pc->conn->SetReadDeadline(core::Time{});
  if (ec) {
    pc->conn->Close();
    core::Error err = StreamError(s, ec);
    if (IsTimeout(err) && opt.responseHeaderTimeout.count() > 0)
      err = core::Error::Wrap("net/http: timeout awaiting response headers", err);
    *retry = pc->reused && s.bytesRead == 0 && !IsTimeout(err) && !guard->st().Cancelled();
    return {nullptr, guard->Fail(err)};
  }
  // The transport hands no connection over to another protocol, so no request asks for a switch:
  // a server that switches anyway has given no answer to the request.
  if (p->get().result_int() == 101) {
    pc->conn->Close();
    return {nullptr, guard->Fail(core::Error::New("net/http: protocol switch (101) that the request did not ask for"))};
  }

  // An answer to a HEAD, a 204 and a 304 carry no body whatever their fields state (the parser
  // reads none): a length they state is no body's to refuse.
  const int code = p->get().result_int();
  const bool head = req->method == "HEAD", bodiless = head || code == 204 || code == 304;
  if (auto len = p->content_length(); !bodiless && len && *len > static_cast<uint64_t>(INT64_MAX)) {
    pc->conn->Close();
    return {nullptr, guard->Fail(core::Errorf("net/http: malformed HTTP response: bad Content-Length %d", *len))};
  }

  auto resp = std::make_unique<Response>();
  auto& msg = p->get();
  resp->statusCode = code;
  resp->status = StatusText(resp->statusCode, msg.reason());
  resp->bodiless = bodiless;
  for (auto& f : msg) resp->header.Add(S(f.name_string()), S(f.value()));
  if (bodiless && !head) {
    resp->contentLength = 0;
  } else if (auto len = p->content_length(); len && !p->chunked()) {
    if (*len <= static_cast<uint64_t>(INT64_MAX)) resp->contentLength = static_cast<int64_t>(*len);
  } else if (head && resp->header.Has("Content-Length")) {
    // A length the parser did not take is a number of the server's: read with a checked parse.
    auto [n, nerr] = core::ParseInt(core::TrimSpace(resp->header.Get("Content-Length")));
    if (!nerr && n >= 0) resp->contentLength = n;
  }
  resp->request = req;
  bool keepAlive = msg.keep_alive() && !closeAsked;
  if (p->is_done()) {
    resp->body = std::make_unique<emptyBody>();
    bool cancelled = guard->st().Cancelled();
    guard.reset();
    if (keepAlive && !cancelled)
      t->Put(std::move(pc));
    else
      pc->conn->Close();
    return {std::move(resp), {}};
  }
  const bool framed = p->chunked() || p->content_length().has_value();
  auto raw = std::make_unique<bodyReader>(t, std::move(pc), std::move(p), std::move(guard), keepAlive, req->bodyWireLimit);
  std::unique_ptr<Reader> body;
  if (!askedGzip || !EqualFold(resp->header.Get("Content-Encoding"), "gzip")) {
    body = std::move(raw);
  } else {
    body = std::make_unique<gzipReader>(std::move(raw), framed);
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
    resp->compressedLength = resp->contentLength;
    resp->contentLength = -1;
    resp->uncompressed = true;
  }
  resp->body = std::move(body);
  return {std::move(resp), {}};
}

core::Result<ResponsePtr> Transport::RoundTrip(const RequestPtr& req) {
  if (!req) return {nullptr, core::Error::New("net/http: nil Request")};
  const URL& u = req->url;
  auto closeBody = [&] {
    if (req->body) req->body->Close();
  };
  if (u.scheme != "http" && u.scheme != "https") {
    closeBody();
    return {nullptr, core::Error::New("unsupported protocol scheme \"" + u.scheme + "\"")};
  }
  if (u.host.empty()) {
    closeBody();
    return {nullptr, core::Error::New("http: no Host in request URL")};
  }
  if (core::Error err = CheckHeader(req->header)) {
    closeBody();
    return {nullptr, err};
  }
  std::optional<URL> proxy;
  if (impl_->t->opt.proxy) {
    auto [p, err] = impl_->t->opt.proxy(*req);
    if (err) {
      closeBody();
      return {nullptr, err};
    }
    proxy = std::move(p);
  }
  std::string target = CanonicalAddr(u);
  std::string key = (proxy ? proxy->String() : "") + "|" + u.scheme + "|" + target;

  for (int attempt = 0;; ++attempt) {
    auto guard = std::make_unique<exchangeGuard>(impl_->t, req);
    PConnPtr pc = impl_->t->TakeIdle(key);
    if (pc) {
      if (!guard->st().SetConn(pc->conn)) {
        pc->conn->Close();
        closeBody();
        return {nullptr, RequestCanceled()};
      }
    } else {
      auto [dialed, err] = impl_->Dial(*req, guard->st(), proxy, key, target);
      if (err) {
        closeBody();
        return {nullptr, err};
      }
      pc = std::move(dialed);
    }
    bool retry = false;
    auto [resp, err] = impl_->Exchange(req, guard, std::move(pc), &retry);
    if (!err) return {std::move(resp), {}};
    // A kept-alive connection that the server had closed: once more on a fresh one, when the
    // request can be sent again.
    bool replayable = !req->body || req->getBody;
    if (retry && attempt == 0 && replayable && Idempotent(*req)) {
      if (req->body) req->body = req->getBody();
      continue;
    }
    closeBody();
    return {nullptr, err};
  }
}

}  // namespace ks::tethra
