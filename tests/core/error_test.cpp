/*
 * Checks that an Error is empty by default, that identity rather than text decides Is, and that a
 * Result can carry a value together with an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace ks::core {
namespace {

TEST(Error, AbsentIsNoErrorWithEmptyMessage) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
}

TEST(Error, SentinelIsRecognisedThroughWrapsButNotByText) {
  static const Error kChanged = Error::Sentinel("file changed");
  Error wrapped = Error::Wrap("lock: file changed", kChanged);
  EXPECT_TRUE(kChanged.Is(kChanged));
  EXPECT_TRUE(wrapped.Is(kChanged));
  EXPECT_EQ(wrapped.cause(), kChanged);
  // Equal text isn't enough: this error is a separate one from the sentinel.
  EXPECT_FALSE(Error::New("file changed").Is(kChanged));
  EXPECT_FALSE(Error().Is(kChanged));
  // An absent error matches only another absent one here.
  EXPECT_TRUE(Error().Is(Error()));
}

TEST(Error, ResultCarriesValueBesideError) {
  auto f = [] { return Result<int>{42, Error::New("status 500")}; };
  auto [v, err] = f();
  EXPECT_EQ(v, 42);
  EXPECT_EQ(err.message(), "status 500");
}

}  // namespace
}  // namespace ks::core
