// Fuzz target over whole answers as the transport reads them: the input describes an answer
// (status line, header fields, a body sent as it is, chunked and gzip-compressed) that the target
// builds and serves over a replayed connection to a GET or a HEAD, whose body is then read to its
// end. Whatever the answer, the exchange ends with an answer or an error: an exception that
// escapes the transport is a failure. So is a body read from an answer that has none (to a HEAD,
// a 204, a 304), and a gzip body that took more from the connection than its pace allows (a few
// MiB and twice what it inflated to).
//
// The input: a first byte of flags, then the head's lines up to an empty line, then the body.
//   flags: bits 0-1 the read size (1, 7, 4096 bytes, all at once); bit 2 HEAD; bit 3 the body
//   gzip-compressed by the target (a Content-Encoding field is the head's affair); bit 4 the body
//   sent chunked (Transfer-Encoding likewise); bits 5-7 the chunks' size (1 << n bytes).
//   head lines: as they stand ("\n" ends a line, sent as "\r\n"), except
//     "@" b1 b2 b3: a field "X-Fill: " of ((b1 << 8) | b2) << (b3 & 7) bytes of b3 (at most 2 MiB),
//     "*" b1: the line before it b1 times more (the head grows to 4 MiB at most),
//     ";" text: the chunks' extension (";" text after each chunk size).
//   a body line of its own "~" b1 b2: the gzip stream's byte at (b1 << 8 | b2) flipped (when
//   compressed); it ends the body. Before it, a body line of its own "%" b1 b2 b3: the (b3 & 63)
//   bytes before the line repeated ((b1 << 8) | b2) << 4 times more (the body grows to 8 MiB at
//   most), as a server that sends the same blocks without end.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "tethra/replay_conn.h"
#include "tethra_http/http.h"

using namespace ks;

namespace {

std::string Gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A head longer than this is refused by the transport as one of 4 MiB would be: past it, the
// lines that repeat add nothing but the target's own memory.
constexpr size_t kHeadCap = 4 << 20;
// The longest body that repeats make.
constexpr size_t kBodyCap = 8 << 20;

// A replayed connection that counts what is read from it.
class countedConn final : public tethra::Conn {
 public:
  countedConn(tethra::ConnPtr c, std::shared_ptr<size_t> read) : c_(std::move(c)), read_(std::move(read)) {}
  core::Error Close() override { return c_->Close(); }
  tethra::Addr LocalAddr() const override { return c_->LocalAddr(); }
  core::Result<size_t> Read(void* buf, size_t n) override {
    auto got = c_->Read(buf, n);
    *read_ += got.value;
    return got;
  }
  tethra::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  core::Error SetDeadline(core::Time t) override { return c_->SetDeadline(t); }
  core::Error SetReadDeadline(core::Time t) override { return c_->SetReadDeadline(t); }
  core::Error SetWriteDeadline(core::Time t) override { return c_->SetWriteDeadline(t); }
  core::Result<size_t> Write(const void* buf, size_t n) override { return c_->Write(buf, n); }
  bool ReadReady() override { return c_->ReadReady(); }
  void WatchCancel(tethra::ContextPtr ctx) override { c_->WatchCancel(std::move(ctx)); }

 private:
  tethra::ConnPtr c_;
  std::shared_ptr<size_t> read_;
};

class countingDialer final : public proxy::Dialer {
 public:
  countingDialer(std::string in, size_t chunk) : inner_(std::move(in), chunk) {}
  core::Result<tethra::ConnPtr> DialContext(const tethra::ContextPtr& ctx, const std::string& network,
                                            const std::string& address) override {
    auto [c, err] = inner_.DialContext(ctx, network, address);
    if (err) return {nullptr, err};
    return {std::make_shared<countedConn>(c, read), {}};
  }
  std::shared_ptr<size_t> read = std::make_shared<size_t>(0);

 private:
  tethra::testing::ReplayDialer inner_;
};

// The answer that the input describes.
std::string Answer(uint8_t flags, std::string_view in) {
  std::string head, ext, last;
  size_t pos = 0;
  for (;;) {
    const size_t end = in.find('\n', pos);
    std::string_view line = in.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? in.size() : end + 1;
    if (line.empty()) break;
    if (line[0] == '@' && line.size() >= 4) {
      const auto b = [&](size_t i) { return static_cast<uint8_t>(line[i]); };
      size_t n = static_cast<size_t>((b(1) << 8) | b(2)) << (b(3) & 7);
      last = "X-Fill: " + std::string(std::min<size_t>(n, 2 << 20), static_cast<char>(b(3))) + "\r\n";
      if (head.size() < kHeadCap) head += last;
    } else if (line[0] == '*' && line.size() >= 2) {
      for (int i = 0; i < static_cast<uint8_t>(line[1]) && head.size() < kHeadCap; ++i) head += last;
    } else if (line[0] == ';') {
      ext = std::string(line);
    } else {
      last = std::string(line) + "\r\n";
      head += last;
    }
    if (pos >= in.size()) break;
  }
  std::string body(in.substr(pos));
  int flip = -1;
  if (size_t t = body.rfind("\n~"); t != std::string::npos && t + 4 == body.size()) {
    flip = (static_cast<uint8_t>(body[t + 2]) << 8) | static_cast<uint8_t>(body[t + 3]);
    body.resize(t);
  }
  if (size_t t = body.rfind("\n%"); t != std::string::npos && t + 5 == body.size()) {
    const size_t times = static_cast<size_t>((static_cast<uint8_t>(body[t + 2]) << 8) | static_cast<uint8_t>(body[t + 3]))
                         << 4;
    const size_t n = std::min<size_t>(static_cast<uint8_t>(body[t + 4]) & 63, t);
    body.resize(t);
    const std::string piece = body.substr(t - n);
    for (size_t i = 0; i < times && n > 0 && body.size() + n <= kBodyCap; ++i) body += piece;
  }
  if (flags & 8) {
    body = Gzip(body);
    if (flip >= 0 && static_cast<size_t>(flip) < body.size()) body[flip] ^= 0xff;
  }
  if (flags & 16) {
    const size_t size = size_t{1} << (flags >> 5);
    std::string chunked;
    char hex[32];
    for (size_t at = 0; at < body.size(); at += size) {
      const size_t n = std::min(size, body.size() - at);
      std::snprintf(hex, sizeof hex, "%zx", n);
      chunked += hex + ext + "\r\n" + body.substr(at, n) + "\r\n";
    }
    body = chunked + "0" + ext + "\r\n\r\n";
  }
  return head + "\r\n" + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string answer = Answer(flags, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  static const size_t kChunks[] = {1, 7, 4096, 1 << 30};
  try {
    tethra::Transport::Options o;
    auto dialer = std::make_shared<countingDialer>(answer, kChunks[flags & 3]);
    o.dialer = dialer;
    tethra::Transport t(o);
    auto [req, rerr] = tethra::NewRequest(flags & 4 ? "HEAD" : "GET", "http://db.example/x");
    if (rerr) __builtin_trap();
    auto [rsp, err] = t.RoundTrip(req);
    if (err) {
      if (rsp) __builtin_trap();
      return 0;
    }
    if (!rsp || !rsp->body) __builtin_trap();
    const size_t atHead = *dialer->read;
    auto [body, berr] = tethra::ReadAll(*rsp->body);
    if (rsp->bodiless && (!body.empty() || berr || rsp->StatedLength() != 0)) {
      std::fprintf(stderr, "a body read from an answer that has none\n");
      __builtin_trap();
    }
    // The pace's floor, twice the inflated bytes, and what one read of the body may take past it
    // (a chunk's size line of up to the connection's buffer, a piece of the stream).
    if (rsp->uncompressed && *dialer->read - atHead > (3u << 20) + 2 * body.size()) {
      std::fprintf(stderr, "%zu bytes read for %zu inflated\n", *dialer->read - atHead, body.size());
      __builtin_trap();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception escaped the transport: %s\n", e.what());
    __builtin_trap();
  } catch (...) {
    std::fprintf(stderr, "exception escaped the transport\n");
    __builtin_trap();
  }
  return 0;
}
