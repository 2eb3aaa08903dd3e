/*
 * Checks digests against published test vectors, ident numbers against the leading eight bytes of
 * an MD5 digest, and random ids for length, alphabet and distinctness.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <set>

#include "core/ident/ident.h"
#include "core/uuid/uuid.h"

namespace ks::core {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Feeding "abc" in two pieces must give the digest of the whole, so the state has to carry over
  // from one Update to the next.
  Hasher h(Hasher::Kind::kSha1);
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Ident, FirstEightDigestBytesBigEndian) {
  EXPECT_EQ(ident::IDFromString(""), 15284527576400310788ull);  // d41d8cd98f00b204
  EXPECT_EQ(ident::IDFromBytes("abc"), 0x900150983cd24fb0ull);
}

TEST(Uuid, LowerCaseHexOfRandomBytes) {
  std::string id = uuid::Rand();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The argument counts random bytes and each byte gives two hex digits, so 4 gives 8 characters
  // and the default's 32 come from 16 bytes.
  EXPECT_EQ(uuid::Rand(4).size(), 8u);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(uuid::Rand());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace ks::core
