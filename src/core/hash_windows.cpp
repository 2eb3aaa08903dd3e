// Digests and randomness from the system's CNG primitives (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include "core/hash.h"
#include "core/panic.h"

namespace ks::core {

struct Hasher::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Digest length in bytes as CNG reports it: 16 for MD5, 20 for SHA-1.
  ULONG size = 0;
};

Hasher::Hasher(Kind kind) : impl_(std::make_unique<Impl>()) {
  LPCWSTR id = kind == Kind::kMd5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA1_ALGORITHM;
  ULONG got = 0;
  // The order matters: the length query and the hash object both need the provider handle, and ||
  // stops at the first failure. Zero is the success status.
  if (BCryptOpenAlgorithmProvider(&impl_->alg, id, nullptr, 0) != 0 ||
      BCryptGetProperty(impl_->alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&impl_->size), sizeof impl_->size, &got, 0) != 0 ||
      BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    ThrowPanic("digest initialisation failed");
  }
}

Hasher::~Hasher() {
  // The hash object goes before the provider it was created from.
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

void Hasher::Update(const void* data, size_t n) {
  BCryptHashData(impl_->hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(n), 0);
}

std::vector<uint8_t> Hasher::Digest() {
  std::vector<uint8_t> out(impl_->size);
  // CNG wants the buffer length to equal the digest length exactly, hence the size queried in the
  // constructor.
  BCryptFinishHash(impl_->hash, out.data(), impl_->size, 0);
  return out;
}

bool RandomBytes(void* buf, size_t n) {
  // A null algorithm handle is accepted only together with this flag.
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace ks::core
