// TLS client sessions over any Conn: the session is itself a Conn, so the transport speaks HTTP
// over plain and TLS connections alike, and TLS runs over direct, SOCKS5 and CONNECT-tunnelled
// connections. Reads and writes of one session must come from one thread at a time; Close may
// come from any thread (it closes the connection beneath, which wakes a blocked read or write).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/hook.h"
#include "tethra/conn.h"
#include "tethra_http/http.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace ks::tethra::detail {

// The verification settings of one transport, turned into a TLS context when first used and made
// anew when the configuration changes.
class TLSClientConfig {
 public:
  TLSClientConfig();
  ~TLSClientConfig();
  // Runs the handshake over raw within timeout (0: none). serverName is sent as SNI (not for an
  // IP address) and is the name the certificate must hold unless cfg skips verification. A
  // handshake that times out fails with "net/http: TLS handshake timeout".
  core::Result<ConnPtr> Handshake(ConnPtr raw, const std::string& serverName,
                                  const std::shared_ptr<TLSConfig>& cfg, core::Duration timeout);

  struct Ctx;

 private:
  std::mutex mu_;
  std::shared_ptr<Ctx> ctx_;
};

// Base64 (standard alphabet, padded), for basic authorization.
std::string Base64(std::string_view s);

// Makes ctx trust the operating system's roots: the default certificate files and directories
// on Linux, the certificates of systemRootStore on Windows (read anew for each context).
void UseSystemRoots(ssl_ctx_st* ctx);

// The DER certificates of the system's root store, where the system keeps its roots in one
// (Windows: the ROOT store); none on Linux, whose roots are files.
extern core::Hook<std::vector<std::string>()> systemRootStore;

}  // namespace ks::tethra::detail
