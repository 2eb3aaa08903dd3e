/*
 * Hashes "abc" with the MD5 and SHA-1 factories and compares the hex text with the well-known
 * digests, then repeats it with a second hasher from the same factory to show that hashers share
 * no state.
 */
#include "checksum/checksum.h"

#include <gtest/gtest.h>

namespace ks::checksum {
namespace {

TEST(HashFactory, GivesFreshHashersOfItsKindAsLowerCaseHex) {
  struct Case {
    std::shared_ptr<const HashFactory> factory;
    std::string sumOfAbc;
  };
  const Case cases[] = {
      {std::make_shared<md5Hash>(), "900150983cd24fb0d6963f7d28e17f72"},
      {std::make_shared<sha1Hash>(), "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const Case& c : cases) {
    auto h = c.factory->NewHash();
    h->Update("abc");
    EXPECT_EQ(Text(h->Digest()), c.sumOfAbc);
    auto fresh = c.factory->NewHash();  // no bytes of the first one
    fresh->Update("abc");
    EXPECT_EQ(Text(fresh->Digest()), c.sumOfAbc);
  }
}

}  // namespace
}  // namespace ks::checksum
