/*
 * Formats bytes as lower-case hex and gives one-call digests for callers that hold the whole
 * input: each creates a Hasher, feeds it once and finishes it.
 */
#include "core/hash.h"

namespace ks::core {

std::string HexEncode(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high nibble goes first, so 0x0a becomes "0a".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

Md5Digest Md5(std::string_view bytes) {
  Hasher h(Hasher::Kind::kMd5);
  h.Update(bytes);
  std::vector<uint8_t> d = h.Digest();
  Md5Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

std::string Md5Hex(std::string_view bytes) {
  Hasher h(Hasher::Kind::kMd5);
  h.Update(bytes);
  return h.HexDigest();
}

std::string Sha1Hex(std::string_view bytes) {
  Hasher h(Hasher::Kind::kSha1);
  h.Update(bytes);
  return h.HexDigest();
}

std::string Hasher::HexDigest() {
  // Finishes the hasher, so no Update may follow.
  std::vector<uint8_t> d = Digest();
  return HexEncode(d.data(), d.size());
}

}  // namespace ks::core
