// Digests and randomness from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/hash.h"
#include "core/panic.h"

namespace ks::core {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Hasher::Hasher(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, kind == Kind::kMd5 ? EVP_md5() : EVP_sha1(), nullptr) != 1) {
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
