/*
 * Folds digest bytes by shifting, so identifiers don't depend on the machine's byte order.
 */
#include "core/ident/ident.h"

#include "core/hash.h"

namespace ks::ident {

uint64_t IDFromBytes(std::string_view bytes) {
  core::Md5Digest d = core::Md5(bytes);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | d[i];
  return id;
}

}  // namespace ks::ident
