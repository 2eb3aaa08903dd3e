// Host URIs: one table of URIs, named and plain, with the parsed host or the error text; the
// host-and-port split beside the URL parser's own reading of the host part; the Jolokia URL
// check; and the password kept out of every error text.
#include "discover/drivers/manual/uri.h"

#include <gtest/gtest.h>

#include "proto/cstar/url.h"
#include "tethra/hostport.h"
#include "tethra/service_port.h"

namespace ks::discover::manual {
namespace {

struct Case {
  std::string text;
  std::string error;  // empty: parses
  std::string type, name, bindings;
  StringMap credentials;
};

// A plain URI, or a named one when the plain form fails (the driver's order); the error is the
// plain form's.
core::Result<std::shared_ptr<hostAttrs>> Parse(const std::string& text) {
  auto plain = parseURI(text);
  if (!plain.err) return plain;
  auto named = parseNameURI(text);
  if (!named.err) return named;
  return plain;
}

const std::string kMalformed = "malformed DSN, make sure that parts are urlencoded";

TEST(HostURI, Table) {
  const Case cases[] = {
      {"mysql://192.0.2.10:3306/app?sslmode=required", "", "mysql", "", "192.0.2.10:3306",
       {{"host", "192.0.2.10"}, {"port", "3306"}, {"db", "app"}, {"sslMode", "required"}, {"sslEnabled", "true"}}},
      {"orders=postgres://192.0.2.20:5432", "", "pgsql", "orders", "192.0.2.20:5432",
       {{"host", "192.0.2.20"}, {"port", "5432"}}},
      // Upper-case schema; user without password; a password of its own, empty.
      {"MySQL://bob@db.example:3306", "", "mysql", "", "db.example:3306",
       {{"host", "db.example"}, {"port", "3306"}, {"user", "bob"}}},
      {"redis://:@192.0.2.10:6379", "", "redis", "", "192.0.2.10:6379",
       {{"host", "192.0.2.10"}, {"port", "6379"}, {"user", ""}, {"pass", ""}}},
      // Percent-encoded at-sign, comma and colon in the credentials; a path of two segments.
      {"mongo://u%40corp:p%2Cw%3Ad%40@192.0.2.10:27017/a/b", "", "mongo", "", "192.0.2.10:27017",
       {{"host", "192.0.2.10"},
        {"port", "27017"},
        {"user", "u@corp"},
        {"pass", "p,w:d@"},
        {"db", "a/b"}}},
      {"es://192.0.2.10:9200/", "", "es", "", "192.0.2.10:9200", {{"host", "192.0.2.10"}, {"port", "9200"}}},
      // IPv6 literals: canonical text, brackets only in the bindings, a zone kept.
      {"mysql://[::0001]:3306", "", "mysql", "", "[::1]:3306", {{"host", "::1"}, {"port", "3306"}}},
      {"mysql://[FE80::0:1%25eth0]:3306", "", "mysql", "", "[fe80::1%eth0]:3306",
       {{"host", "fe80::1%eth0"}, {"port", "3306"}}},
      {"mysql://192.0.2.10:0", "", "mysql", "", "192.0.2.10:0", {{"host", "192.0.2.10"}, {"port", "0"}}},
      // All four ssl parameters, one given twice; a display name with blanks.
      {"billing db=postgres://192.0.2.20:5432/pay?sslca=a.pem&sslca=b.pem&sslkey=k&sslcert=c&sslmode=verify-full",
       "", "pgsql", "billing db", "192.0.2.20:5432",
       {{"host", "192.0.2.20"},
        {"port", "5432"},
        {"db", "pay"},
        {"sslCA", "a.pem,b.pem"},
        {"sslKey", "k"},
        {"sslCert", "c"},
        {"sslMode", "verify-full"},
        {"sslEnabled", "true"}}},
      {"cstar://192.0.2.10:9042?jolokia=http%3A%2F%2F192.0.2.10%3A8778", "", "cstar", "", "192.0.2.10:9042",
       {{"host", "192.0.2.10"}, {"port", "9042"}, {"jolokia", "http://192.0.2.10:8778"}}},
      // Errors.
      {"mysql://192.0.2.10", "unable to read host/port: address 192.0.2.10: missing port in address"},
      {"mysql://[::1]", "unable to read host/port: address [::1]: missing port in address"},
      {"mysql://:3306", "empty host or port"},
      {"mysql://192.0.2.10:", "empty host or port"},
      {"mysql://192.0.2.10:70000", "invalid port number: 70000"},
      {"oracle://192.0.2.10:1521", "unsupported schema: 'oracle'"},
      {"mysql://192.0.2.10:3306?foo=1", "unsupported parameter: foo"},
      {"=mysql://192.0.2.10:3306", kMalformed + " (bad schema)"},
      {"mysql://a b@192.0.2.10:3306", kMalformed + " (bad user information)"},
      {"mysql://192.0.2.10:3306/a\x01", kMalformed + " (bad control character)"},
      {"mysql://192.0.2.10:3306/%zz", kMalformed + " (bad percent-escape)"},
      // The standard parser takes digits only as a port; a service name fails there.
      {"mysql://192.0.2.10:mysql", kMalformed + " (bad port)"},
      {"cstar://192.0.2.10:9042?jolokia=http://192.0.2.10:8778/",
       R"("jolokia" invalid URL "http://192.0.2.10:8778/": invalid Joolokia URL: "http://192.0.2.10:8778/")"},
      {"cstar://192.0.2.10:9042?jolokia=http://192.0.2.10:65535",
       R"("jolokia" invalid URL "http://192.0.2.10:65535": invalid Joolokia URL [port]: "http://192.0.2.10:65535")"},
      {"cstar://192.0.2.10:9042?jolokia=http://h:1&jolokia=http://h:2", R"("jolokia" unsupported cardinality)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Parse(c.text);
    if (!c.error.empty()) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), c.error);
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value->hostType, c.type);
    EXPECT_EQ(got.value->name, c.name);
    EXPECT_EQ(got.value->bindings, c.bindings);
    EXPECT_EQ(got.value->credentials, c.credentials);
    EXPECT_TRUE(got.value->agents);
  }
}

TEST(HostURI, NamedFormNeedsAName) {
  EXPECT_TRUE(parseNameURI("=mysql://192.0.2.10:3306").err.Is(ErrNoName));
  EXPECT_TRUE(parseNameURI("mysql://192.0.2.10:3306").err.Is(ErrNoName));
  EXPECT_TRUE(parseNameURI("x=oracle://192.0.2.10:1").err.Is(ErrNoName));
  EXPECT_TRUE(parseURI("=mysql://192.0.2.10:3306").err.Is(ErrMalformedDSN));
  EXPECT_TRUE(parseURI("orders=postgres://192.0.2.20:5432").err);
}

TEST(HostURI, PasswordNeverInErrorText) {
  // Each of these fails after or while the user information is read.
  for (const std::string uri : {
           "mysql://u:s3cr3tpw@192.0.2.10",                 // no port
           "mysql://u:s3cr3tpw/x@192.0.2.10:3306",          // the password read as a port
           "mysql://u:s3cr3tpw@192.0.2.10:3306?bad=1",      // parameter
           "oracle://u:s3cr3tpw@192.0.2.10:1",              // schema
           "mysql://u:s3cr3tpw%zz@192.0.2.10:3306",         // escape
           "n=mysql://u:s3cr3tpw@[::1:3306",                // brackets
           "cstar://192.0.2.10:9042?jolokia=http%3A%2F%2Fu%3As3cr3tpw%40h%3A1%2F",
           "cstar://192.0.2.10:9042?jolokia=http%3A%2F%2Fu%3As3cr3tpw%40h%3A0",
           "cstar://192.0.2.10:9042?jolokia=http%3A%2F%2Fu%3As3cr3tpw%40h%3A1%25zz",
       }) {
    SCOPED_TRACE(uri);
    auto got = Parse(uri);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message().find("s3cr3tpw"), std::string::npos) << got.err.message();
  }
}

// The split of a URL's host part, and the network layer's reading of the same texts.
TEST(HostURI, HostPortSplit) {
  struct Split {
    std::string authority, host;
    int port;
    std::string error;
  } cases[] = {
      {"192.0.2.10:3306", "192.0.2.10", 3306, ""},
      {"[::ffff:192.0.2.10]:5432", "192.0.2.10", 5432, ""},
      {"[2001:DB8::0:1]:1", "2001:db8::1", 1, ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1, ""},
      {"[not:an:ip]:1", "not:an:ip", 1, ""},  // a colon host that is no address stays as written
      {"db:+7", "db", 7, ""},
      {"db:-1", "", 0, "invalid port number: -1"},
      {"[%eth0]:1", "", 0, "empty host or port"},
      {"::1:3306", "", 0, "unable to read host/port: address ::1:3306: too many colons in address"},
      {"db:no-such-service-here", "", 0, "bad port: lookup tcp/no-such-service-here: unknown port"},
      {"db:99999999999999999999", "", 0,
       "bad port: lookup tcp/99999999999999999999: unknown port"},
  };
  for (const Split& c : cases) {
    SCOPED_TRACE(c.authority);
    auto got = getHostPort(c.authority);
    if (!c.error.empty()) {
      EXPECT_EQ(got.err.message(), c.error);
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.host, c.host);
    EXPECT_EQ(got.value.port, c.port);
  }
  // The network layer keeps the port as text, unchecked, and the host as written.
  auto raw = tethra::SplitHostPort("[2001:DB8::0:1]:-1");
  EXPECT_FALSE(raw.err);
  EXPECT_EQ(raw.host, "2001:DB8::0:1");
  EXPECT_EQ(raw.port, "-1");
  int port = 0;
  EXPECT_FALSE(tethra::ParseDecimalPort("+7", &port));
}

TEST(HostURI, ServiceNamePort) {
  auto want = tethra::LookupTCPPort("http");
  if (want.err) GTEST_SKIP() << "no service database: " << want.err.message();
  EXPECT_EQ(want.value, 80);
  auto got = getHostPort("192.0.2.10:http");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.port, 80);
}

TEST(JolokiaURL, Check) {
  EXPECT_FALSE(proto::cstar::ParseURL("http://192.0.2.10:8778").err);
  EXPECT_FALSE(proto::cstar::ParseURL("https://u:p@h:1").err);
  EXPECT_FALSE(proto::cstar::ParseURL("http://h:65534").err);
  const std::pair<std::string, std::string> bad[] = {
      {"mailto:x@h", R"("mailto:x@h" is not an URL: <nil>)"},
      {"ftp://h:1", R"(invalid Joolokia URL: "ftp://h:1")"},
      {"http://h", R"(invalid Joolokia URL: "http://h")"},
      {"http://h:1?x=1", R"(invalid Joolokia URL: "http://h:1?x=1")"},
      {"http://h:1#top", R"(invalid Joolokia URL: "http://h:1#top")"},
      {"http://:1", R"(invalid Joolokia URL: "http://:1")"},
      {"http://u:pw@h:0", R"(invalid Joolokia URL [port]: "http://u:xxxxx@h:0")"},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(proto::cstar::ParseURL(text).err.message(), error) << text;
  auto esc = proto::cstar::ParseURL("http://u:pw@h:1/%zz");
  EXPECT_EQ(esc.err.message().find(":pw@"), std::string::npos) << esc.err.message();
}

}  // namespace
}  // namespace ks::discover::manual
