// The crypt32.dll wrappers.
#include "w32/binding.h"
#include "w32/w32.h"

namespace ks::w32 {

namespace {

// The leading fields of the system's CERT_CONTEXT (x86-64 layout).
struct CertContext {
  uint32_t encodingType;
  const uint8_t* encoded;
  uint32_t encodedSize;
};

constexpr uint32_t kX509AsnEncoding = 1;

constinit Proc<void* (*)(uintptr_t, const char16_t*)> pCertOpenSystemStoreW{kCrypt32, "CertOpenSystemStoreW"};
constinit Proc<const CertContext* (*)(void*, const CertContext*)> pCertEnumCertificatesInStore{
    kCrypt32, "CertEnumCertificatesInStore"};
constinit Proc<int32_t (*)(void*, uint32_t)> pCertCloseStore{kCrypt32, "CertCloseStore"};

}  // namespace

std::vector<std::string> SystemStoreCertificates(std::string_view store) {
  std::u16string name(store.begin(), store.end());
  void* s = pCertOpenSystemStoreW()(0, name.c_str());
  if (s == nullptr) return {};
  std::vector<std::string> certs;
  // Each call frees the context it is handed; the last one returns null having freed the last.
  for (const CertContext* c = pCertEnumCertificatesInStore()(s, nullptr); c != nullptr;
       c = pCertEnumCertificatesInStore()(s, c)) {
    if ((c->encodingType & kX509AsnEncoding) == 0 || c->encoded == nullptr) continue;
    certs.emplace_back(reinterpret_cast<const char*>(c->encoded), c->encodedSize);
  }
  pCertCloseStore()(s, 0);
  return certs;
}

}  // namespace ks::w32
