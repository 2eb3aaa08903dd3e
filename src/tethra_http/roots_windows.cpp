// The operating system's roots on Windows: the certificates of the system's ROOT store.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tethra_http/tls.h"
#include "w32/w32.h"

namespace ks::tethra::detail {

core::Hook<std::vector<std::string>()> systemRootStore([] { return w32::SystemStoreCertificates("ROOT"); });

void UseSystemRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : systemRootStore()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // A certificate OpenSSL cannot read is left out, as the system would not use it either.
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, x);  // takes its own reference; a duplicate is refused harmlessly
      X509_free(x);
    }
  }
  ERR_clear_error();
}

}  // namespace ks::tethra::detail
