/*
 * Fills a buffer with n random bytes and hex-encodes it; n = 0 gives "".
 */
#include "core/uuid/uuid.h"

#include <vector>

#include "core/hash.h"

namespace ks::uuid {

std::string Rand(size_t n) {
  std::vector<uint8_t> b(n, 0);
  if (n > 0) core::RandomBytes(b.data(), n);
  return core::HexEncode(b.data(), n);
}

}  // namespace ks::uuid
