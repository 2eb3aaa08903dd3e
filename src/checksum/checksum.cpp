#include "checksum/checksum.h"

namespace ks::checksum {

std::unique_ptr<core::Hasher> md5Hash::NewHash() const {
  return std::make_unique<core::Hasher>(core::Hasher::Kind::kMd5);
}

std::unique_ptr<core::Hasher> sha1Hash::NewHash() const {
  return std::make_unique<core::Hasher>(core::Hasher::Kind::kSha1);
}

std::string Text(const std::vector<uint8_t>& digest) { return core::HexEncode(digest.data(), digest.size()); }

}  // namespace ks::checksum
