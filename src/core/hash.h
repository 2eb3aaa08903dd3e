// Digests (MD5, SHA-1) and the secure random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ks::core {

using Md5Digest = std::array<uint8_t, 16>;

Md5Digest Md5(std::string_view bytes);
std::string Md5Hex(std::string_view bytes);
std::string Sha1Hex(std::string_view bytes);

// Lower-case hexadecimal, two characters per byte, first byte first.
std::string HexEncode(const uint8_t* data, size_t n);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// An incremental digest, for files read piece by piece.
class Hasher {
 public:
  enum class Kind { kMd5, kSha1 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest of everything updated so far; the hasher is finished after it.
  std::vector<uint8_t> Digest();
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills buf with bytes from the platform's secure random source; false when it failed.
bool RandomBytes(void* buf, size_t n);

}  // namespace ks::core
