// TLS sessions over a Conn (OpenSSL with a BIO that reads and writes the Conn), root pools and
// the per-transport TLS context.
#include "tethra_http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "tethra/ip.h"

namespace ks::tethra {

struct CertPool::Impl {
  // The pool owns one reference to each certificate and gives it up in the destructor.
  std::vector<X509*> certs;
  ~Impl() {
    for (X509* c : certs) X509_free(c);
  }
};

CertPool::CertPool() : impl_(std::make_unique<Impl>()) {}
CertPool::~CertPool() = default;

// Walks the PEM blocks in order and keeps those that are plain certificates; other block types and
// blocks with PEM headers are passed over. Returns how many were added, 0 when there were none.
int CertPool::AppendCertsFromPEM(std::string_view pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return 0;
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text and a malformed block both end the loop, so certificates behind a
    // malformed block are not read.
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      // d2i_X509 moves the pointer it is given, so it gets a copy and data can still be freed
      // below.
      const unsigned char* p = data;
      if (X509* c = d2i_X509(nullptr, &p, len)) {
        impl_->certs.push_back(c);
        ++added;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(in);
  // The loop ends on a failed read, which leaves an entry in the thread's OpenSSL error queue;
  // left there, it could be taken for the fault of a later TLS call.
  ERR_clear_error();
  return added;
}

int CertPool::size() const { return static_cast<int>(impl_->certs.size()); }

namespace detail {

namespace {

// Takes the oldest entry of the thread's error queue, usually the root cause, and drops the rest
// so that they cannot colour a later error.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : buf;
}

// A TLS client session; the BIO beneath SSL reads and writes raw_.
class TLSConn final : public Conn {
 public:
  explicit TLSConn(ConnPtr raw) : raw_(std::move(raw)) {}
  ~TLSConn() override {
    if (ssl_) SSL_free(ssl_);
  }

  // Touches only the atomic flag and raw_, never ssl_, so it can run while another thread is
  // inside Read or Write. No close_notify is sent.
  core::Error Close() override {
    closed_.store(true);
    return raw_->Close();
  }
  Addr LocalAddr() const override { return raw_->LocalAddr(); }
  Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  core::Error SetDeadline(core::Time t) override { return raw_->SetDeadline(t); }
  core::Error SetReadDeadline(core::Time t) override { return raw_->SetReadDeadline(t); }
  core::Error SetWriteDeadline(core::Time t) override { return raw_->SetWriteDeadline(t); }
  void WatchCancel(ContextPtr ctx) override { raw_->WatchCancel(std::move(ctx)); }
  // Records the session holds (read ahead, decrypted or not: an alert among them) count as much
  // as bytes waiting beneath.
  bool ReadReady() override { return closed_.load() || SSL_has_pending(ssl_) == 1 || raw_->ReadReady(); }

  core::Result<size_t> Read(void* buf, size_t n) override {
    if (n == 0) return {0, {}};
    size_t got = 0;
    // Cleared before each call, or Failure would report an error left by an earlier one.
    lastErr_ = {};
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return {got, {}};
    return {0, Failure(SSL_get_error(ssl_, 0))};
  }

  // Loops until all n bytes are taken. On failure the count covers the rounds that were completed
  // before it.
  core::Result<size_t> Write(const void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      size_t w = 0;
      lastErr_ = {};
      if (SSL_write_ex(ssl_, static_cast<const char*>(buf) + done, n - done, &w) != 1)
        return {done, Failure(SSL_get_error(ssl_, 0))};
      done += w;
    }
    return {done, {}};
  }

  // The error for a failed SSL call.
  core::Error Failure(int sslErr) {
    // The connection's own error comes first, so that a time-out or cancellation beneath is still
    // recognisable through the TLS layer.
    if (lastErr_) return lastErr_;
    if (closed_.load()) return core::Error::Wrap("tls: " + ErrClosed.message(), ErrClosed);
    // The peer's close_notify and a bare end of the connection both read as ErrEOF.
    if (sslErr == SSL_ERROR_ZERO_RETURN || (sslErr == SSL_ERROR_SYSCALL && eof_)) {
      ERR_clear_error();
      return ErrEOF;
    }
    return core::Error::New("tls: " + OpenSSLError());
  }

  // OpenSSL gets only a number back: the count, 0 at the end, -1 on failure. The cause is left in
  // eof_ or lastErr_ for Failure. No retry flag is set, because raw_ blocks until it has an
  // outcome.
  static int BioRead(BIO* b, char* out, int len) {
    auto* c = static_cast<TLSConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto [n, err] = c->raw_->Read(out, static_cast<size_t>(len));
    if (n > 0) return static_cast<int>(n);
    if (err.Is(ErrEOF)) {
      c->eof_ = true;
      return 0;
    }
    c->lastErr_ = err;
    return -1;
  }
  static int BioWrite(BIO* b, const char* in, int len) {
    auto* c = static_cast<TLSConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto [n, err] = c->raw_->Write(in, static_cast<size_t>(len));
    if (err) {
      c->lastErr_ = err;
      return -1;
    }
    return static_cast<int>(n);
  }
  static long BioCtrl(BIO* b, int cmd, long, void*) {
    // Nothing is buffered here, but the flush must report success or OpenSSL fails the handshake.
    if (cmd == BIO_CTRL_FLUSH) return 1;
    // OpenSSL asks this to tell an ended stream from a failed read; SSL_OP_IGNORE_UNEXPECTED_EOF
    // depends on the answer.
    if (cmd == BIO_CTRL_EOF) return static_cast<TLSConn*>(BIO_get_data(b))->eof_ ? 1 : 0;
    return 0;
  }
  static int BioCreate(BIO* b) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialised.
    BIO_set_init(b, 1);
    return 1;
  }
  // The BIO's data pointer is the TLSConn itself, which the BIO does not own, so there is nothing
  // to free.
  static int BioDestroy(BIO*) { return 1; }

  static BIO_METHOD* Method() {
    // One method table serves every session and lives as long as the process.
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ks conn");
      BIO_meth_set_read(bm, BioRead);
      BIO_meth_set_write(bm, BioWrite);
      BIO_meth_set_ctrl(bm, BioCtrl);
      BIO_meth_set_create(bm, BioCreate);
      BIO_meth_set_destroy(bm, BioDestroy);
      return bm;
    }();
    return m;
  }

  ConnPtr raw_;
  SSL* ssl_ = nullptr;
  core::Error lastErr_;
  bool eof_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

struct TLSClientConfig::Ctx {
  SSL_CTX* ctx = nullptr;
  // Held so that a new configuration never takes the address of one this context was made for.
  std::shared_ptr<TLSConfig> cfg;
  std::shared_ptr<CertPool> roots;
  bool skip = false;
  ~Ctx() {
    // Each SSL holds its own reference to the SSL_CTX, so open sessions outlive a replaced
    // context.
    if (ctx) SSL_CTX_free(ctx);
  }
};

TLSClientConfig::TLSClientConfig() = default;
TLSClientConfig::~TLSClientConfig() = default;

// Reuses or rebuilds the shared context under mu_, then runs the handshake outside the lock, so a
// slow server does not hold up other connections. On a failed handshake raw has been closed.
core::Result<ConnPtr> TLSClientConfig::Handshake(ConnPtr raw, const std::string& serverName,
                                                 const std::shared_ptr<TLSConfig>& cfg, core::Duration timeout) {
  std::shared_ptr<CertPool> roots = cfg ? cfg->rootCAs : nullptr;
  bool skip = cfg && cfg->insecureSkipVerify;
  std::shared_ptr<Ctx> ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pool is compared by address: certificates appended to the same pool after the context
    // was built are not picked up.
    if (!ctx_ || ctx_->cfg != cfg || ctx_->roots != roots || ctx_->skip != skip) {
      auto c = std::make_shared<Ctx>();
      c->cfg = cfg;
      c->roots = roots;
      c->skip = skip;
      c->ctx = SSL_CTX_new(TLS_client_method());
      if (!c->ctx) return {nullptr, core::Error::New("tls: " + OpenSSLError())};
      SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
      SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
      // Lets a read carry on past records without application data, such as session tickets;
      // Failure has no case for a retry.
      SSL_CTX_set_mode(c->ctx, SSL_MODE_AUTO_RETRY);
      // A record's header and body in one read of the connection, not two.
      SSL_CTX_set_read_ahead(c->ctx, 1);
      // HTTP/1.1 only: a server that offers HTTP/2 keeps to HTTP/1.1.
      static const unsigned char kALPN[] = "\x08http/1.1";
      // The list is 9 bytes, a length byte of 8 and the 8 characters of "http/1.1"; the literal's
      // closing NUL is left off.
      SSL_CTX_set_alpn_protos(c->ctx, kALPN, sizeof kALPN - 1);
      if (roots) {
        X509_STORE* store = SSL_CTX_get_cert_store(c->ctx);
        // The store takes its own reference, so pool and context can be freed in either order. A
        // given pool replaces the system's roots rather than adding to them.
        for (X509* x : roots->impl()->certs) X509_STORE_add_cert(store, x);
      } else {
        UseSystemRoots(c->ctx);
      }
      SSL_CTX_set_verify(c->ctx, skip ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
      ERR_clear_error();
      ctx_ = std::move(c);
    }
    ctx = ctx_;
  }

  auto conn = std::make_shared<TLSConn>(raw);
  conn->ssl_ = SSL_new(ctx->ctx);
  BIO* bio = BIO_new(TLSConn::Method());
  // A plain pointer is enough: the BIO is freed with ssl_ in the destructor of this same TLSConn.
  BIO_set_data(bio, conn.get());
  // One BIO serves both directions, and the session takes over its single reference.
  SSL_set_bio(conn->ssl_, bio, bio);
  bool isIP = ParseIP(serverName).valid();
  if (!isIP) SSL_set_tlsext_host_name(conn->ssl_, serverName.c_str());
  // The verify mode checks only the chain; without this, a certificate issued for another host
  // would pass.
  if (!skip) {
    if (isIP)
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn->ssl_), serverName.c_str());
    else
      SSL_set1_host(conn->ssl_, serverName.c_str());
  }
  if (timeout.count() > 0) raw->SetDeadline(core::Now() + timeout);
  int rc = SSL_connect(conn->ssl_);
  // Lifted again, or the handshake's deadline would cut off later HTTP reads and writes.
  if (timeout.count() > 0) raw->SetDeadline(core::Time{});
  if (rc == 1) return {conn, {}};

  core::Error err;
  // The result is recorded even when verification is skipped, so it is consulted only without
  // skip, and after any connection error.
  long verify = SSL_get_verify_result(conn->ssl_);
  if (conn->lastErr_ && IsTimeout(conn->lastErr_)) {
    err = core::Error::Wrap("net/http: TLS handshake timeout", conn->lastErr_);
  } else if (conn->lastErr_) {
    err = conn->lastErr_;
  } else if (!skip && verify != X509_V_OK) {
    err = core::Error::New(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
  } else if (conn->eof_) {
    err = core::Error::Wrap("tls: handshake failure: EOF", ErrEOF);
  } else {
    err = core::Error::New("tls: handshake failure: " + OpenSSLError());
  }
  ERR_clear_error();
  conn->Close();
  return {nullptr, err};
}

std::string Base64(std::string_view s) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 4 * 2 + 1 = 9. The resize below then drops the NUL, leaving 8.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace detail
}  // namespace ks::tethra
