// Digests and randomness from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/hash.h"
#include "core/panic.h"

namespace ks::core {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

// The digest's implementation, looked up once for the program's life: a context started with the
// built-in EVP_md5() looks the implementation up among the providers at every start.
const EVP_MD* algorithm(Hasher::Kind kind) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  const EVP_MD* fetched = kind == Hasher::Kind::kMd5 ? md5 : sha1;
  if (fetched != nullptr) return fetched;
#endif
  return kind == Hasher::Kind::kMd5 ? EVP_md5() : EVP_sha1();
}

}  // namespace

Hasher::Hasher(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, algorithm(kind), nullptr) != 1) {
    ThrowPanic("digest initialisation failed");
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void Hasher::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::vector<uint8_t> Hasher::Digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  return std::vector<uint8_t>(out, out + n);
}

bool RandomBytes(void* buf, size_t n) {
  return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) == 1;
}

}  // namespace ks::core
