// The stand-in transport over POSIX sockets: one HTTP/1.1 exchange per connection, bounded by the
// request's time-out from the first connection attempt to the end of the body.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "aws/http.h"
#include "core/fmt.h"
#include "core/strconv.h"
#include "core/strings.h"

namespace ks::aws {
namespace {

// Limits the whole receive buffer, so the header and any chunk framing count towards it as well as
// the body.
constexpr size_t kMaxAnswer = 64 << 20;

// Owns one non-blocking socket and a deadline fixed at construction. Connecting, writing and
// reading all pass through Wait, so they draw on the same remaining time instead of each getting a
// fresh time-out.
class Conn {
 public:
  explicit Conn(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Tries the resolved addresses in order and stops at the first that connects. If none does, the
  // error reported is that of the last one tried.
  core::Error Dial(const Url& u) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    std::string port = std::to_string(u.Port);
    if (int rc = ::getaddrinfo(u.Host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return core::Errorf("dial tcp %s: lookup %s: %s", u.Authority, u.Host, gai_strerror(rc));
    }
    core::Error last;
    for (addrinfo* a = res; a; a = a->ai_next) {
      last = TryConnect(a);
      if (!last) break;
    }
    ::freeaddrinfo(res);
    if (last) return core::Errorf("dial tcp %s: %s", u.Authority, last);
    return {};
  }

  core::Error WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (auto err = Wait(POLLOUT)) return err;
      // The send may take just part of the data, so the loop drops what was accepted and goes on
      // with the rest. MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error;
      // without it SIGPIPE could end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return core::Errorf("write: %s", std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Appends what arrives to buf; false at the end of the stream.
  core::Result<bool> Read(std::string& buf) {
    char chunk[16384];
    for (;;) {
      if (auto err = Wait(POLLIN)) return {false, err};
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        // Readiness from poll is a hint, so the socket may still have nothing to give. Going round
        // again passes through Wait, which keeps the deadline in force.
        if (errno == EINTR || errno == EAGAIN) continue;
        return {false, core::Errorf("read: %s", std::strerror(errno))};
      }
      if (n == 0) return {false, {}};
      if (buf.size() + static_cast<size_t>(n) > kMaxAnswer) return {false, core::Error::New("answer too large")};
      buf.append(chunk, static_cast<size_t>(n));
      return {true, {}};
    }
  }

 private:
  // Returns once poll reports anything for the socket, error and hang-up included; the send, recv
  // or SO_ERROR check that follows tells which it was. When poll times out or is interrupted, the
  // loop works out the remaining time again.
  core::Error Wait(short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return core::Error::New("i/o timeout");
      pollfd p{fd_, events, 0};
      // The cast to milliseconds rounds down, so one is added to avoid waking early: with 1.7 ms
      // left, left is 1 and poll waits up to 2.
      int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return core::Errorf("poll: %s", std::strerror(errno));
    }
  }

  core::Error TryConnect(const addrinfo* a) {
    // Closes the socket of the previous failed address, so a Conn holds one descriptor at most and
    // the destructor has just that one to release.
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd_ < 0) return core::Errorf("socket: %s", std::strerror(errno));
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) return core::Errorf("connect: %s", std::strerror(errno));
    if (auto err = Wait(POLLOUT)) return core::Errorf("connect: %s", err);
    // A writable socket means that the connection attempt has ended, not that it succeeded;
    // SO_ERROR holds its outcome, 0 for success.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return core::Errorf("connect: %s", std::strerror(soerr));
    return {};
  }

  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
};

// Decodes a chunked body that starts at buf[pos]; reads more from the connection as needed.
core::Result<std::string> ReadChunked(Conn& c, std::string& buf, size_t pos) {
  std::string body;
  for (;;) {
    // Here pos marks the start of the next size line. For "5\r\nhello\r\n0\r\n" from pos 0, eol is
    // 1 and size 5, so pos moves to 3, bytes 3 to 7 are the data, and pos becomes 10, where the
    // "0" line ends the body.
    size_t eol;
    while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
      auto [more, err] = c.Read(buf);
      if (err) return {{}, err};
      if (!more) return {{}, core::Error::New("unexpected end of chunked body")};
    }
    std::string_view line(buf.data() + pos, eol - pos);
    // Drops a chunk extension, so "1a;name=value" is read as hexadecimal 1a, 26 bytes.
    line = line.substr(0, line.find(';'));
    auto [size, err] = core::ParseUint(core::TrimSpace(line), 16, 32);
    if (err) return {{}, core::Error::New("malformed chunk size")};
    pos = eol + 2;
    if (size == 0) return {body, {}};
    // Waits for the data and the line break after it, so that pos can step over both to the next
    // size line.
    while (buf.size() < pos + size + 2) {
      auto [more, rerr] = c.Read(buf);
      if (rerr) return {{}, rerr};
      if (!more) return {{}, core::Error::New("unexpected end of chunked body")};
    }
    body.append(buf, pos, size);
    pos += size + 2;
  }
}

core::Result<HttpResponse> Exchange(const HttpRequest& req, const Url& u) {
  Conn c(std::chrono::steady_clock::now() + req.Timeout);
  if (auto err = c.Dial(u)) return {{}, err};

  std::string head = req.Method + " " + u.Target() + " HTTP/1.1\r\n";
  if (HeaderValue(req.Headers, "Host").empty()) head += "Host: " + u.Authority + "\r\n";
  for (const auto& [k, v] : req.Headers) head += k + ": " + v + "\r\n";
  // POST and PUT state a length even when the body is empty, so the server knows at once that no
  // body follows.
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
    head += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
  }
  // Asks the server to close after its answer, which is what ends a body that has neither chunks
  // nor a length.
  head += "Connection: close\r\n\r\n";
  if (auto err = c.WriteAll(head + req.Body)) return {{}, err};

  std::string buf;
  size_t end;
  // The read that completes the header may bring part of the body too; it stays in buf, and the
  // body is taken from pos onwards.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto [more, err] = c.Read(buf);
    if (err) return {{}, err};
    if (!more) return {{}, core::Error::New("connection closed before the answer's header")};
  }
  HttpResponse resp;
  auto lines = core::Split(std::string_view(buf).substr(0, end), "\r\n");
  auto status = core::Fields(lines[0]);
  if (status.size() < 2 || !core::HasPrefix(status[0], "HTTP/")) return {{}, core::Error::New("malformed status line")};
  auto [code, cerr] = core::ParseInt(status[1]);
  if (cerr || code < 100 || code > 999) return {{}, core::Error::New("malformed status line")};
  resp.Status = static_cast<int>(code);
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    resp.Headers.emplace_back(std::string(core::TrimSpace(std::string_view(lines[i]).substr(0, colon))),
                              std::string(core::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }

  size_t pos = end + 4;
  // These answers carry no body whatever their headers say: a HEAD answer may state the
  // Content-Length that a GET would have, and waiting for those bytes would fail.
  if (req.Method == "HEAD" || resp.Status == 204 || resp.Status == 304 || resp.Status < 200) return {resp, {}};
  // Checked before Content-Length because HTTP/1.1 gives the chunked coding precedence when both
  // are present.
  if (core::ToLower(HeaderValue(resp.Headers, "Transfer-Encoding")).find("chunked") != std::string::npos) {
    auto [body, err] = ReadChunked(c, buf, pos);
    if (err) return {{}, err};
    resp.Body = std::move(body);
    return {resp, {}};
  }
  std::string length = HeaderValue(resp.Headers, "Content-Length");
  if (!length.empty()) {
    auto [n, err] = core::ParseUint(length);
    // Bounding n here also keeps pos + n below from overflowing.
    if (err || n > kMaxAnswer) return {{}, core::Error::New("malformed Content-Length")};
    while (buf.size() < pos + n) {
      auto [more, rerr] = c.Read(buf);
      if (rerr) return {{}, rerr};
      if (!more) return {{}, core::Error::New("unexpected end of body")};
    }
    resp.Body = buf.substr(pos, n);
    return {resp, {}};
  }
  for (;;) {
    auto [more, err] = c.Read(buf);
    if (err) return {{}, err};
    if (!more) break;
  }
  resp.Body = buf.substr(pos);
  return {resp, {}};
}

}  // namespace

// Refuses any scheme but http before a connection is made, so an https request is not sent
// unencrypted. Failures of the exchange get the method and URL put in front.
core::Result<HttpResponse> PlainHttpRoundTrip(const HttpRequest& request) {
  auto [u, err] = ParseUrl(request.Url);
  if (err) return {{}, err};
  if (u.Scheme != "http") {
    return {{}, core::Errorf("%s %s: this transport speaks plain HTTP only", request.Method, request.Url)};
  }
  auto [resp, xerr] = Exchange(request, u);
  if (xerr) return {{}, core::Errorf("%s %s: %s", request.Method, request.Url, xerr)};
  return {resp, {}};
}

}  // namespace ks::aws
