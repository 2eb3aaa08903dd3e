// The operating system's roots on Linux: OpenSSL's default certificate file and directory.
#include <openssl/ssl.h>

#include "tethra_http/tls.h"

namespace ks::tethra::detail {

core::Hook<std::vector<std::string>()> systemRootStore([] { return std::vector<std::string>{}; });

void UseSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace ks::tethra::detail
