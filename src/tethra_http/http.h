// The HTTP/1.1 client of the program: requests, responses with bodies read as they arrive, the
// client with its overall time-out and redirect policy, and the transport that keeps kept-alive
// connections in a pool and opens every connection through a proxy::Dialer (TLS runs over
// whatever connection the dialer returns: direct, SOCKS5 or an HTTP CONNECT tunnel).
//
// Errors of an exchange read as `Get "https://host/path": <cause>` (the method with its first
// letter in capitals) and Is() their cause. Every time-out error names "timeout" in lower case
// and Is() ErrTimeout (IsTimeout); a cancelled request's error Is() ErrCanceled.
//
// The transport refuses a request whose header field names are not tokens or whose values hold a
// control byte ("net/http: invalid header field value for \"Authorization\"", before anything is
// sent) or longer than kMaxFieldValue (limits.h). Informational answers (1xx) are skipped; a
// protocol switch (101) is an error, since no request asks for one.
//
// Bodies follow the Conn convention: Read returns at least one byte or an error, ErrEOF at the
// end. A response body must be read to its end or closed: only a body read to its end gives its
// connection back to the pool; closing it early closes the connection. The body of a response
// from Client::Do is also bounded by the client's time-out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "tethra/context.h"
#include "tethra/proxy/dialer.h"
#include "tethra/url.h"

namespace ks::tethra {

// A readable source: a request body, a response body.
class Reader {
 public:
  virtual ~Reader() = default;
  // At least one byte, or an error (ErrEOF at the end); 0 bytes for n == 0.
  virtual core::Result<size_t> Read(void* buf, size_t n) = 0;
  // Releases the source; later reads fail. Closing twice is harmless.
  virtual core::Error Close() { return {}; }
};

// A reader over bytes held in memory.
std::unique_ptr<Reader> StringReader(std::string bytes);

// Reads r to its end; the bytes read so far come with an error other than ErrEOF.
core::Result<std::string> ReadAll(Reader& r);

// Header fields in the order they were added; names compare without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  // The first value, "" when none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request;
using RequestPtr = std::shared_ptr<Request>;

struct Request {
  std::string method = "GET";
  URL url;  // scheme "http" or "https"
  Header header;
  // The body, null for none. Its length: >= 0 stated (sent with Content-Length), -1 unknown (sent
  // chunked). The transport closes the body once it has been sent or the exchange failed.
  std::unique_ptr<Reader> body;
  int64_t contentLength = 0;
  // A fresh copy of the body, for a redirect that sends it again (307, 308) and for a retry on a
  // fresh connection; set by NewRequest for a body in memory. Null: the body cannot be sent again.
  std::function<std::unique_ptr<Reader>()> getBody;
  // The request's own cancel signal, null for none. Cancelling it ends the exchange, body
  // included; through Client::Do it makes the transport's CancelRequest run.
  ContextPtr ctx;
  // The most bytes that reading the answer's body may take from the connection, its framing and
  // (for a body the transport inflates) its compressed bytes counted; -1 for no bound. Past it a
  // read of the body fails with an error that Is() ErrBodyTooLong. Kept across redirects.
  int64_t bodyWireLimit = -1;

  // A streamed body of the given length (-1: unknown); it cannot be sent again.
  void SetBody(std::unique_ptr<Reader> r, int64_t length = -1);
  // Path and query as they stand in the request line.
  std::string RequestURI() const { return url.RequestURI(); }
};

// A request for a URL text; a body in memory ("" for none) gets a stated length and getBody.
core::Result<RequestPtr> NewRequest(const std::string& method, const std::string& url, std::string body = {});

// What the read error of a body that the transport inflated and that does not inflate Is() ("gzip:
// invalid header", "flate: corrupt input", "gzip: unexpected EOF" for a body whose stated end came
// before the end of its compressed stream, "gzip: data after the end of the compressed stream" for
// one that goes on past it with bytes that begin no further gzip member, and "gzip: %d bytes read
// for %d bytes inflated" for one whose bytes inflate to next to nothing): the server's bytes, not
// the connection, are at fault.
extern const core::Error ErrBadCompression;

// What the read error of a body that took more than its request's bodyWireLimit from the
// connection Is().
extern const core::Error ErrBodyTooLong;

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK"
  Header header;
  // The stated length, -1 when none (and after transparent decompression).
  int64_t contentLength = -1;
  // Whether the transport inflated a gzip body that it had asked for itself; the Content-Encoding
  // and Content-Length fields are then removed, and the stated length of the compressed body is
  // compressedLength (-1 when none).
  bool uncompressed = false;
  int64_t compressedLength = -1;
  // Whether the answer has no body whatever its fields say: the answer to a HEAD (whose
  // contentLength is what a GET would get), a 204 or a 304 (whose contentLength is 0).
  bool bodiless = false;
  // The length stated for the body as the server sends it (compressed, when it was inflated), -1
  // when none, 0 for a bodiless answer: what a client that bounds its reads refuses an answer by
  // before reading it.
  int64_t StatedLength() const { return bodiless ? 0 : uncompressed ? compressedLength : contentLength; }
  // Never null; empty for HEAD, 204, 304 and answers without a body. Closed by the destructor.
  std::unique_ptr<Reader> body;
  // The request this is the answer to (after redirects: the last one).
  RequestPtr request;

  ~Response();
};

using ResponsePtr = std::unique_ptr<Response>;

// Sends one request and returns its answer. Implemented by Transport; tests may put their own.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // The answer, with its body still to be read, or an error (then no answer).
  virtual core::Result<ResponsePtr> RoundTrip(const RequestPtr& req) = 0;
  // Ends req's exchange from another thread: a dial under way is aborted and its connection is
  // closed, so the RoundTrip or the body read fails. Doing nothing for a request that is not under
  // way, and for a transport that cannot cancel.
  virtual void CancelRequest(const Request& req) { (void)req; }
};

using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// A set of trusted root certificates.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;
  // Adds every "CERTIFICATE" block of the PEM text that parses; returns how many were added.
  int AppendCertsFromPEM(std::string_view pem);
  int size() const;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

struct TLSConfig {
  // Accept any certificate chain and any host name.
  bool insecureSkipVerify = false;
  // Trust only these roots; null: the operating system's.
  std::shared_ptr<CertPool> rootCAs;
};

// The proxy for a request: none (no value), a proxy URL, or an error that fails the request.
using ProxyFunc = std::function<core::Result<std::optional<URL>>(const Request&)>;

// The fixed HTTP proxy rule: every request through proxy (an "http" or "https" URL; its user
// information is sent as basic proxy authorization).
ProxyFunc ProxyURL(URL proxy);
// The environment rule: HTTPS_PROXY (or HTTP_PROXY when that names none) for https requests,
// HTTP_PROXY for http requests, each upper case first and then lower case, no proxy for the hosts
// that NO_PROXY (no_proxy) exempts. The variables are read when the rule is made.
ProxyFunc ProxyFromEnvironment();

class Transport : public RoundTripper {
 public:
  struct Options {
    ProxyFunc proxy;            // null: no proxy
    proxy::DialerPtr dialer;    // null: DirectDialer as it stands at each dial
    std::shared_ptr<TLSConfig> tls;  // null: verification against the operating system's roots
    core::Duration tlsHandshakeTimeout{};    // 0: none
    core::Duration responseHeaderTimeout{};  // from the end of the request to the answer's head
    core::Duration idleConnTimeout{};        // an idle pooled connection is closed after this long
    int maxIdleConnsPerHost = 2;
    bool disableKeepAlives = false;
    bool disableCompression = false;  // else asks for gzip and inflates it transparently
  };

  explicit Transport(Options options);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  core::Result<ResponsePtr> RoundTrip(const RequestPtr& req) override;
  void CancelRequest(const Request& req) override;

  int IdleConnCount() const;

  // Only while no request is under way (network set-up, before threads start).
  Options& options();
  const Options& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// What a redirect policy sees: the next request and the ones already sent, oldest first. An error
// stops the redirects: Do returns the last answer (its body closed) with that error, wrapped as
// any other; ErrUseLastResponse returns the last answer with its body and no error.
using RedirectPolicy = std::function<core::Error(const Request& next, const std::vector<RequestPtr>& via)>;
extern const core::Error ErrUseLastResponse;  // "net/http: use last response"

// A client is a value: copy it to change a setting for one use.
struct Client {
  RoundTripperPtr transport;  // null: the process-wide transport (ProcessTransport)
  RedirectPolicy checkRedirect;  // null: follow at most 10 redirects
  // The whole exchange, redirects and the reading of the body included; 0: none. When it expires
  // (or the request's ctx is cancelled) the transport's CancelRequest runs for the request.
  // Do also ends the exchange when the calling thread's CancelScope is cancelled.
  core::Duration timeout{};

  core::Result<ResponsePtr> Do(RequestPtr req) const;
  core::Result<ResponsePtr> Get(const std::string& url) const;
};

}  // namespace ks::tethra
