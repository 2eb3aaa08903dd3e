/*
 * Pins down how text becomes an IP, a network or a host with a port, and how these are written
 * back. ParseIP is the strict base, taking bare addresses and nothing else; the GetIP, GetBindStr
 * and GetIPandPort functions add brackets and ports, and SplitHostAndPort accepts names too. A
 * refusal shows as an invalid IP, an empty string or an empty result, so the tables use an empty
 * expected text for it. Expected texts are in canonical form, since callers may compare addresses
 * as strings.
 */
#include "tethra/addr.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tethra/ip.h"

namespace ks::tethra {
namespace {

// Two rows are easily misread. In "1:2:3:4:5:6:7::" the "::" stands for one group, which is legal
// input, but the output writes a single zero group as 0. In "::ffff:a00:1" the last two groups are
// the bytes 0a 00 00 01, so it is the same mapped address as the row before it.
TEST(IPText, CanonicalForms) {
  struct Case {
    const char* in;
    const char* out;  // "" for a text that does not parse
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", ""},
      {"01.2.3.4", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},      // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // one zero group is not shortened
      {"fe80::1", "fe80::1"},
      {"1::", "1::"},
      {"::ffff:10.0.0.1", "10.0.0.1"},                  // IPv4-mapped: the 4-byte form
      {"::ffff:a00:1", "10.0.0.1"},
      {"::1.2.3.4", "::102:304"},                       // ::/96 in hexadecimal, no mixed form
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4::5:6:7:8", ""},                         // "::" standing for no group
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:::2", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {":1", ""},
      {"1:", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"localhost", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    IP ip = ParseIP(c.in);
    if (*c.out == 0) {
      EXPECT_FALSE(ip.valid()) << c.in;
    } else {
      ASSERT_TRUE(ip.valid()) << c.in;
      EXPECT_EQ(ip.String(), c.out) << c.in;
    }
  }
}

TEST(IPText, MappedEqualsIPv4) {
  EXPECT_EQ(ParseIP("::ffff:1.2.3.4"), ParseIP("1.2.3.4"));
  EXPECT_EQ(ParseIP("::ffff:1.2.3.4").size(), 4);
  EXPECT_EQ(ParseIP("::1").size(), 16);
  // Only the ::ffff:0:0/96 prefix makes an address IPv4; the same last four bytes after zeros are
  // a different address.
  EXPECT_FALSE(ParseIP("::1.2.3.4") == ParseIP("1.2.3.4"));
}

TEST(IPText, Networks) {
  auto net = ParseCIDR("10.1.2.3/8");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->String(), "10.0.0.0/8");
  EXPECT_TRUE(net->Contains(ParseIP("10.200.0.1")));
  EXPECT_TRUE(net->Contains(ParseIP("::ffff:10.0.0.1")));
  EXPECT_FALSE(net->Contains(ParseIP("11.0.0.1")));
  // An address of the other family is outside the network, whatever its bytes are.
  EXPECT_FALSE(net->Contains(ParseIP("::1")));
  auto v6 = ParseCIDR("fd00::/8");
  ASSERT_TRUE(v6);
  // A prefix of 8 compares the first byte: fd12::1 starts with fd and is inside, fe80::1 starts
  // with fe and is not.
  EXPECT_TRUE(v6->Contains(ParseIP("fd12::1")));
  EXPECT_FALSE(v6->Contains(ParseIP("fe80::1")));
  auto all = ParseCIDR("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains(ParseIP("8.8.8.8")));
  // The prefix length may reach 32 for IPv4 and 128 for IPv6, must be a number, and needs a
  // complete address before it.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "10.0.0.0/x", "host/8"}) {
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
  }
}

// Brackets are removed as a pair, around IPv4 as well; an opening one without its partner is
// refused. Names are not looked up here.
TEST(AddressParsing, GetIP) {
  EXPECT_EQ(GetIPStr("[1.2.3.4]"), "1.2.3.4");
  EXPECT_EQ(GetIPStr("[::1"), "");
  EXPECT_EQ(GetIPStr("[::1]"), "::1");
  EXPECT_EQ(GetIP("::ffff:10.0.0.1").size(), 4);
  EXPECT_EQ(GetIPStr("::ffff:10.0.0.1"), "10.0.0.1");
  for (const char* one : {"1", ":", "[", "a"}) EXPECT_FALSE(GetIP(one).valid()) << one;
  EXPECT_EQ(GetIPStr("db1"), "");
}

// The last colon separates the port, so "fe80::1:8080" is fe80::1 with port 8080 and ":::3306" is
// :: with port 3306. A host of "0" means all addresses and is written [::]. The port is rewritten
// as a number, 080 becoming 80, and must lie in 0 to 65535.
TEST(AddressParsing, GetBindStr) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0.0.0.0:3306", "0.0.0.0:3306"},
      {"0:3306", "[::]:3306"},
      {":::3306", "[::]:3306"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"fe80::1:8080", "[fe80::1]:8080"},
      {"127.0.0.1:080", "127.0.0.1:80"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::1]:5432", "[::1]:5432"},
      {"localhost:80", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:", ""},
      {"0:1", "[::]:1"},
      {"0:", ""},
      {"[::1]:80:90", ""},
      {"[1]:80", ""},
      {"[::1]80", ""},
      {"1.2.3:80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.out) << c.in;
}

TEST(AddressParsing, GetIPandPortStr) {
  // Here a host of "0" is refused, unlike in GetBindStr. Port 0 alone does not mean failure, as
  // the next line shows; the empty host does.
  EXPECT_EQ(GetIPandPortStr("0:3306"), std::make_pair(std::string(), uint16_t{0}));
  EXPECT_EQ(GetIPandPortStr("1.2.3.4:0"), std::make_pair(std::string("1.2.3.4"), uint16_t{0}));
  EXPECT_EQ(GetIPandPortStr("[::1]:9200"), std::make_pair(std::string("::1"), uint16_t{9200}));
  EXPECT_EQ(GetIPandPortStr("0:1"), std::make_pair(std::string(), uint16_t{0}));  // 3 bytes need allowZero
  EXPECT_EQ(GetIPandPort("::1:9042").port, 9042);
}

// One bracket is taken off either end even when its partner is absent, but a bracket left after
// that refuses the text, as in "[[x]]:80". The split is again at the last colon, which is why
// "::1" gives host ":" and port 1. A refusal clears both fields.
TEST(AddressParsing, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"[::1]:9042", "::1", 9042},
      {"db1:6379", "db1", 6379},
      {"host]:80", "host", 80},
      {"[host:80", "host", 80},
      {"::1", ":", 1},
      {"a b:80", "", 0},
      {"user@db1:80", "", 0},
      {"a,b:80", "", 0},
      {"a!b:80", "", 0},
      {"host:", "", 0},
      {":80", "", 0},
      {"[]:80", "", 0},
      {"[[x]]:80", "", 0},
      {"host:http", "", 0},
      {"host:70000", "", 0},
      {"host", "", 0},
  };
  for (const auto& c : cases) {
    HostAndPort hp = SplitHostAndPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(AddressParsing, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:5432"), std::vector<std::string>{"127.0.0.1:5432"});
  EXPECT_TRUE(GetOrResolveBindStr("db b:80").empty());
  // The .invalid domain is reserved and never resolves, so this goes through a real lookup that
  // fails.
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:80").empty());
  // localhost resolves on every machine, to 127.0.0.1 and often ::1 as well.
  std::vector<std::string> local = GetOrResolveBindStr("localhost:5432");
  ASSERT_FALSE(local.empty());
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1:5432"), local.end());
  for (const auto& s : local) {
    // Resolved addresses come back in bind form, with IPv6 in brackets.
    EXPECT_TRUE(s == "127.0.0.1:5432" || s == "[::1]:5432") << s;
  }
}

}  // namespace
}  // namespace ks::tethra
