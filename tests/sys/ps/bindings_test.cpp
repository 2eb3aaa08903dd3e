/*
 * Parses and prints sets of listening addresses, with or without a namespace, and collects them
 * from TCP table rows. Texts become a Bindings value that is false when there is nothing valid in
 * it; rows pass through appendListening into texts and then through newSortedBindings. A small
 * status object decides when a failing table read deserves another warning.
 */
#include "sys/ps/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fmt.h"

namespace ks::sys::ps {
namespace {

using ::testing::ElementsAre;

TEST(ParseBindings, TextFormRoundTrips) {
  // Without resolving, the given order is kept: the last text stays as it is although its second
  // address would sort first.
  for (const std::string text : {"ns@(10.0.0.1:80,10.0.0.2:80)", "10.0.0.1:80", "[::1]:5432,0.0.0.0:3306"}) {
    Bindings b = ParseBindings(text, false);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(b.String(), text);
  }
  Bindings b = ParseBindings("ns@(10.0.0.1:80,10.0.0.2:80)", false);
  EXPECT_EQ(b.GetNamespace(), "ns");
  EXPECT_THAT(b.GetRawBinds(), ElementsAre("10.0.0.1:80", "10.0.0.2:80"));
  EXPECT_EQ(b.GetBinds(), "10.0.0.1:80,10.0.0.2:80");
  EXPECT_EQ(core::Sprintf("%v", b), "ns@(10.0.0.1:80,10.0.0.2:80)");
}

TEST(ParseBindings, CanonicalForms) {
  // A bare 0 means the IPv6 wildcard, a long IPv6 form is shortened, and an IPv4-mapped address is
  // written as plain IPv4 without brackets.
  EXPECT_EQ(ParseBindings("0:3306", false).String(), "[::]:3306");
  EXPECT_EQ(ParseBindings("[0:0::1]:80", false).String(), "[::1]:80");
  EXPECT_EQ(ParseBindings("[::ffff:10.0.0.5]:3306", false).String(), "10.0.0.5:3306");
}

TEST(ParseBindings, MalformedGivesNone) {
  // One bad part discards the whole text, even beside good ones. Host names count as malformed
  // while resolving is off, and 99999 is beyond the largest port, 65535.
  for (const std::string text : {"ns@()", "@(10.0.0.1:80)", "ns@(10.0.0.1:80", "ns@10.0.0.1:80",
                                 "a@(1.2.3.4:1)@(1.2.3.4:2)", "10.0.0.1:80,,10.0.0.2:80", "", "10.0.0.1",
                                 "localhost:5432", "10.0.0.1:99999"}) {
    Bindings b = ParseBindings(text, false);
    EXPECT_FALSE(b) << text;
    EXPECT_EQ(b.String(), "") << text;
    EXPECT_EQ(b.GetBinds(), "") << text;
    EXPECT_EQ(b.GetNamespace(), "") << text;
  }
}

TEST(ParseBindings, ResolvesAndSorts) {
  Bindings b = ParseBindings("localhost:5432,10.0.0.1:1", true);
  ASSERT_TRUE(b);
  std::vector<std::string> binds = b.GetRawBinds();
  EXPECT_TRUE(std::is_sorted(binds.begin(), binds.end()));
  EXPECT_NE(std::find(binds.begin(), binds.end(), "10.0.0.1:1"), binds.end());
  // Which loopback address localhost resolves to depends on the host, so either family is
  // accepted.
  EXPECT_TRUE(std::find(binds.begin(), binds.end(), "127.0.0.1:5432") != binds.end() ||
              std::find(binds.begin(), binds.end(), "[::1]:5432") != binds.end());
}

TEST(NewBindings, KeepsOrderWhileSortedSorts) {
  // Duplicates survive in both constructors; sorting only brings them together.
  EXPECT_THAT(NewBindings({"10.0.0.2:1", "10.0.0.1:1", "10.0.0.2:1"}, "").GetRawBinds(),
              ElementsAre("10.0.0.2:1", "10.0.0.1:1", "10.0.0.2:1"));
  EXPECT_THAT(newSortedBindings({"10.0.0.2:1", "10.0.0.1:1", "10.0.0.2:1"}, "").GetRawBinds(),
              ElementsAre("10.0.0.1:1", "10.0.0.2:1", "10.0.0.2:1"));
  EXPECT_EQ(NewBindings({"10.0.0.1:1"}, "pod").String(), "pod@(10.0.0.1:1)");
  // A namespace alone does not make a binding, and one invalid address rejects the rest of the
  // list.
  EXPECT_FALSE(NewBindings({}, "pod"));
  EXPECT_FALSE(NewBindings({"10.0.0.1:1", "nope"}, ""));
}

TEST(AppendListening, OnlyListeningRowsOfThePidWithAPort) {
  const tethra::IP a = tethra::IP::V4(10, 0, 0, 5);
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10;
  mapped[15] = 5;
  std::array<uint8_t, 16> any{};
  // Just the first row qualifies: the others belong to another process, are in a different state,
  // or have port 0.
  std::vector<TcpRow> v4{{kTcpStateListen, 7, a, 3306},
                         {kTcpStateListen, 8, a, 3307},
                         {5, 7, a, 3308},
                         {kTcpStateListen, 7, a, 0}};
  std::vector<TcpRow> v6{{kTcpStateListen, 7, tethra::IP::V6(mapped), 3306},
                         {kTcpStateListen, 7, tethra::IP::V6(any), 3306}};
  std::vector<std::string> out;
  appendListening(out, v4, 7, Family::kIPv4, "");
  appendListening(out, v6, 7, Family::kIPv6, "db");
  EXPECT_THAT(out, ElementsAre("10.0.0.5:3306", "[10.0.0.5]:3306", "[::]:3306"));
  EXPECT_EQ(newSortedBindings(out, "").String(), "10.0.0.5:3306,10.0.0.5:3306,[::]:3306");
}

// A warning is due when a non-zero code differs from the last one noted. Success, noted as 0,
// warns of nothing but clears the memory, so the second 6 is reported again.
TEST(TableStatus, WarnsOncePerChangeOfFailure) {
  tableStatus s;
  EXPECT_TRUE(s.Note(5));
  EXPECT_FALSE(s.Note(5));
  EXPECT_TRUE(s.Note(6));
  EXPECT_FALSE(s.Note(0));
  EXPECT_TRUE(s.Note(6));
}

}  // namespace
}  // namespace ks::sys::ps
