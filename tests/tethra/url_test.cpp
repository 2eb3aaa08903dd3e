#include "tethra/url.h"

#include <gtest/gtest.h>

namespace ks::tethra {
namespace {

TEST(URLParse, Parts) {
  auto [u, err] = ParseURL("HTTPS://us%40er:p%3Ass@Example.com:8443/a%20b/c?x=1&y=2#frag%21");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(u.scheme, "https");
  ASSERT_TRUE(u.user);
  EXPECT_EQ(u.user->username, "us@er");
  EXPECT_EQ(u.user->password, "p:ss");
  EXPECT_TRUE(u.user->passwordSet);
  EXPECT_EQ(u.host, "Example.com:8443");
  EXPECT_EQ(u.Hostname(), "Example.com");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.path, "/a b/c");
  EXPECT_EQ(u.rawQuery, "x=1&y=2");
  EXPECT_EQ(u.fragment, "frag!");
  EXPECT_EQ(u.RequestURI(), "/a%20b/c?x=1&y=2");
  EXPECT_EQ(u.String(), "https://us%40er:p%3Ass@Example.com:8443/a%20b/c?x=1&y=2#frag!");
  EXPECT_EQ(u.Redacted(), "https://us%40er:xxxxx@Example.com:8443/a%20b/c?x=1&y=2#frag!");
}

TEST(URLParse, UserInformation) {
  auto [withEmpty, e1] = ParseURL("socks5://bob:@proxy");
  ASSERT_FALSE(e1);
  EXPECT_TRUE(withEmpty.user->passwordSet);  // present, although empty
  EXPECT_EQ(withEmpty.Redacted(), "socks5://bob:xxxxx@proxy");
  auto [without, e2] = ParseURL("socks5://bob@proxy");
  ASSERT_FALSE(e2);
  EXPECT_FALSE(without.user->passwordSet);
  EXPECT_EQ(without.Redacted(), "socks5://bob@proxy");
  auto [none, e3] = ParseURL("socks5://proxy:1080");
  ASSERT_FALSE(e3);
  EXPECT_FALSE(none.user);
}

TEST(URLParse, SchemeRules) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* opaque;
  } cases[] = {
      {"proxy.local:3128", "proxy.local", "", "3128"},  // a host name taken as the scheme
      {"auto", "", "", ""},
      {"AUTO", "", "", ""},
      {"mailto:a@b", "mailto", "", "a@b"},
      {"//host:1/p", "", "host:1", ""},
      {"http://[::1]:80/", "http", "[::1]:80", ""},
      {"socks://10.0.0.1", "socks", "10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseURL(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.opaque, c.opaque) << c.in;
  }
}

TEST(URLParse, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"10.0.0.1:3128", "parse \"10.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://a\"b@h", "parse \"http://a\\\"b@h\": net/url: invalid userinfo"},
      // The password never shows in an error text.
      {"socks5://bob:secret@h:bad", "parse \"socks5://bob:xxxxx@h:bad\": invalid port \":bad\" after host"},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseURL(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.err);
  }
}

TEST(URLParse, RedactText) {
  EXPECT_EQ(RedactText("socks5://bob:secret@host:1080/x"), "socks5://bob:xxxxx@host:1080/x");
  EXPECT_EQ(RedactText("bob:secret@host"), "bob:xxxxx@host");
  EXPECT_EQ(RedactText("socks5://bob@host"), "socks5://bob@host");
  EXPECT_EQ(RedactText("http://host/a:b@c"), "http://host/a:b@c");
}

TEST(URLParse, StringRoundTrip) {
  for (const char* s : {"http://host", "http://host/", "https://h:1/p?q", "http://h?", "http://h/a%2Fb",
                        "file:///etc/hosts", "http://u@h", "/rel/path?x=1", "mailto:a@b"}) {
    auto [u, err] = ParseURL(s);
    ASSERT_FALSE(err) << s;
    EXPECT_EQ(u.String(), s);
  }
}

// A path of no host that decodes to "//..." is written so that it stays a path, not a host.
TEST(URLParse, HostlessPathBeginningWithTwoSlashesStaysAPath) {
  auto [u, err] = ParseURL("/%2fq;+:\312x");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.String(), "/.//q;+:%CAx");
  auto [again, err2] = ParseURL(u.String());
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_TRUE(again.host.empty());
  EXPECT_EQ(again.String(), u.String());
}

TEST(URLParse, RequestURI) {
  EXPECT_EQ(ParseURL("http://h").value.RequestURI(), "/");
  EXPECT_EQ(ParseURL("http://h?").value.RequestURI(), "/?");
  EXPECT_EQ(ParseURL("http://h/api/v2/hosts?uuid=a%20b").value.RequestURI(), "/api/v2/hosts?uuid=a%20b");
  EXPECT_EQ(ParseURL("http://h/a%2Fb").value.RequestURI(), "/a%2Fb");  // the escaping as written
}

TEST(URLQuery, EncodeSortedByKey) {
  Values v{{"b", {"2", "1"}}, {"a b", {"x&y=z"}}, {"c", {""}}};
  EXPECT_EQ(EncodeQuery(v), "a+b=x%26y%3Dz&b=2&b=1&c=");
  auto [back, err] = ParseQuery(EncodeQuery(v));
  ASSERT_FALSE(err);
  EXPECT_EQ(back, v);
  auto [bad, err2] = ParseQuery("a=1;b=2&c=%zz&d=4");
  EXPECT_TRUE(err2);
  EXPECT_EQ(bad, (Values{{"d", {"4"}}}));
}

TEST(URLQuery, Escaping) {
  EXPECT_EQ(QueryEscape("a b/c?d=é"), "a+b%2Fc%3Fd%3D%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(QueryUnescape("a+b%2F").value, "a b/");
  EXPECT_EQ(PathUnescape("a+b%2F").value, "a+b/");
  EXPECT_TRUE(QueryUnescape("%4").err);
}

}  // namespace
}  // namespace ks::tethra
