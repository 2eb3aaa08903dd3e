/*
 * Checks that parsing a version drops signs and leading zeros, and that a failed Set leaves the
 * earlier value in place.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace ks::version {
namespace {

TEST(Version, NormalisesThreeNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.02.003", "1.2.3"}, {"+1.0.0", "1.0.0"}, {"-0.0.0", "0.0.0"}, {"9999.0.12", "9999.0.12"}};
  for (auto [in, want] : cases) {
    auto [v, err] = New(in);
    EXPECT_FALSE(err) << in;
    EXPECT_EQ(v.String(), want) << in;
  }
}

TEST(Version, RejectsOtherTextsAndSetKeepsTheOldValue) {
  // Numbers stop at 9999, and a minus sign passes only before zero. 4294967296 is 2^32, which
  // would turn into 0 if it wrapped in 32 bits.
  for (const char* in : {"1.2", "1.2.3.4", "10000.0.0", "-1.0.0", "1..3", "", "1.2.x", "1.2. 3", "4294967296.0.0"}) {
    auto [v, err] = New(in);
    EXPECT_EQ(err.message(), std::string("invalid version string '") + in + "'") << in;
  }
  auto [v, err] = New("1.2.3");
  ASSERT_FALSE(err);
  EXPECT_TRUE(v.Set("1.2"));
  EXPECT_EQ(v.String(), "1.2.3");
  EXPECT_FALSE(v.Set("2.0.01"));
  EXPECT_EQ(v.String(), "2.0.1");
}

}  // namespace
}  // namespace ks::version
