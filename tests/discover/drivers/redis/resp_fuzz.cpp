// Fuzz target of the RESP reply reader. The first byte picks the size of the pieces the source
// hands out (1 to 256 bytes); the rest is the server's byte stream, read reply after reply until
// the reader fails. Each piece is copied from the tail of libFuzzer's buffer, so a read past the
// stream meets AddressSanitizer's red zone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "discover/drivers/redis/resp.h"

using ks::discover::redis::Reply;

namespace {

const ks::core::Error kEnd = ks::core::Error::New("EOF");

// The bounds every reply that was read must keep.
void Check(const Reply& r) {
  if (r.text.size() > ks::discover::redis::kMaxBulk) std::abort();
  if (r.elements > ks::discover::redis::kMaxElements) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;
  size_t pos = 0;
  ks::discover::redis::ReplyReader reader([&](char* buf, size_t cap) -> ks::core::Result<size_t> {
    if (pos == n) return {0, kEnd};
    size_t k = n - pos;
    if (k > piece) k = piece;
    if (k > cap) k = cap;
    std::memcpy(buf, stream + pos, k);
    pos += k;
    return {k, {}};
  });
  for (;;) {
    auto r = reader.Read();
    if (r.err) break;
    Check(r.value);
  }
  return 0;
}
