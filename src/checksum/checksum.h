// Hash kinds of the supervisor's program checksums.
//
// A checksum text is a digest written as lower-case hexadecimal, two characters per byte, nothing
// between them (32 characters for MD5, 40 for SHA-1). Checksum texts are always compared exactly,
// so one written in capital letters never matches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/hash.h"

namespace ks::checksum {

// Makes the hashers of one hash kind. The supervisor picks one factory and gives it to every
// program record; a factory has no state and may be used from any thread.
class HashFactory {
 public:
  virtual ~HashFactory() = default;
  // A fresh hasher: bytes are written into it with Update, it gives its digest once. A hasher is
  // "reset" by taking a fresh one.
  virtual std::unique_ptr<core::Hasher> NewHash() const = 0;
};

// MD5.
class md5Hash final : public HashFactory {
 public:
  std::unique_ptr<core::Hasher> NewHash() const override;
};

// SHA-1.
class sha1Hash final : public HashFactory {
 public:
  std::unique_ptr<core::Hasher> NewHash() const override;
};

// The checksum text of a digest.
std::string Text(const std::vector<uint8_t>& digest);

}  // namespace ks::checksum
