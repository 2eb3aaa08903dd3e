// The connectable form of listening addresses.
#include "discover/drivers/common/connectable.h"

#include <gtest/gtest.h>

namespace ks::discover::common {
namespace {

TEST(Connectable, WildcardsBecomeLoopbackAndBadBindsAreRefused) {
  // An empty want marks a bind that must be refused. Ports 0 and 65535 both count as out of range,
  // and a host is required, so ":6379" fails although "0:6379" passes.
  struct Case {
    std::string bind, want;
  } cases[] = {
      {"0.0.0.0:6379", "127.0.0.1:6379"}, {"0:6379", "127.0.0.1:6379"},     {"[::]:9042", "[::1]:9042"},
      {"192.0.2.7:9042", "192.0.2.7:9042"}, {"[2001:db8::1]:5432", "[2001:db8::1]:5432"},
      {":6379", ""},                      {"192.0.2.7:0", ""},              {"192.0.2.7:65535", ""},
      {"192.0.2.7", ""},                  {"a b:1", ""},
  };
  for (const auto& tc : cases) {
    auto [got, err] = GetConnectableHostAndPort(tc.bind);
    if (tc.want.empty()) {
      // On success the message would be empty, so the error is asserted first and the wrongly
      // accepted result is shown.
      ASSERT_TRUE(err) << tc.bind << " gave " << got;
      EXPECT_EQ(err.message(), "cannot parse host:port from {" + tc.bind + "}");
    } else {
      EXPECT_FALSE(err) << tc.bind << ": " << err.message();
      EXPECT_EQ(got, tc.want) << tc.bind;
    }
  }
}

}  // namespace
}  // namespace ks::discover::common
