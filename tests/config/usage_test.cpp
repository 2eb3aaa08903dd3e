// The usage text and the JSON usage, byte for byte.
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/mask.h"
#include "fixture.h"

namespace ks::config {
namespace {

// An option set with a head of exactly 30 characters (config-file, lookup-retry-interval), a
// longer head (register-retry-interval), a sensitive option, a URL with a password, a default
// that needs quoting and two hidden options.
class Usage : public ::testing::Test {
 protected:
  void SetUp() override {
    c.Name = "ks-steward";
    c.Version = "1.2.3";
    c.Synopsis = "the monitoring agent";
    c.ConfigFile = "a.json,b.json";
    c.Init();
    c.AddMultiple({
        {"api-token", {"API token", &token, false, true}},
        {"lookup-retry-interval", {"Lookup retry interval", &lookup}},
        {"register-retry-interval", {"Register retry interval", &reg}},
        {"proxy-uri", {"The URI for a http, https or socks5 proxy", &proxy}},
        {"quote-me", {"Quoted <a> & b", &quoted}},
        {"secret-hidden", {"Not for everyone", &secret, true}},
    });
    c.SetMultiple({{"api-token", "tok"},
                   {"proxy-uri", "socks5://user:pw@host:1080"},
                   {"register-retry-interval", "90s"},
                   {"secret-hidden", "true"}});
  }

  Config c;
  std::string token, proxy, quoted = "say \"hi\"\\";
  core::Duration lookup = std::chrono::seconds(10), reg = std::chrono::minutes(1);
  bool secret = false;
};

TEST_F(Usage, Text) {
  EXPECT_EQ(c.UsageText(false), R"(ks-steward is the monitoring agent

  -api-token=""                API token
  -config-file="a.json,b.json" Read configuration from this array of files
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -lookup-retry-interval="10s" Lookup retry interval
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -proxy-uri=""                The URI for a http, https or socks5 proxy
  -quote-me="say \"hi\"\\"     Quoted <a> & b
  -register-retry-interval="1m0s"
                               Register retry interval
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -api-token                   "<sensitive>"
  -config-file                 "a.json,b.json"
  -help                        "false"
  -help-json                   "false"
  -lookup-retry-interval       "10s"
  -parameter-store-prefix      ""
  -proxy-uri                   "socks5://user:xxxxx@host:1080"
  -quote-me                    "say \"hi\"\\"
  -register-retry-interval     "1m30s"
  -version                     "false"
)");
}

TEST_F(Usage, TextWithHiddenOptions) {
  EXPECT_EQ(c.UsageText(true), R"(ks-steward is the monitoring agent

  -api-token=""                API token
  -config-file="a.json,b.json" Read configuration from this array of files
  -h="false"                   Show this usage message
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -lookup-retry-interval="10s" Lookup retry interval
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -proxy-uri=""                The URI for a http, https or socks5 proxy
  -quote-me="say \"hi\"\\"     Quoted <a> & b
  -register-retry-interval="1m0s"
                               Register retry interval
  -secret-hidden="false"       Not for everyone
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -api-token                   "<sensitive>"
  -config-file                 "a.json,b.json"
  -h                           "false"
  -help                        "false"
  -help-json                   "false"
  -lookup-retry-interval       "10s"
  -parameter-store-prefix      ""
  -proxy-uri                   "socks5://user:xxxxx@host:1080"
  -quote-me                    "say \"hi\"\\"
  -register-retry-interval     "1m30s"
  -secret-hidden               "true"
  -version                     "false"
)");
}

TEST(Config, SensitiveEvenWhenEmpty) {
  Config empty;
  empty.Name = "n";
  empty.Init();
  std::string tok;
  empty.Add(&tok, "api-token", "API token");
  empty.Sensitive({"api-token"});
  EXPECT_NE(empty.UsageText(false).find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
}

TEST_F(Usage, JSON) {
  EXPECT_EQ(c.UsageJSONText(false, false),
            R"({"name":"ks-steward","version":"1.2.3","synopsis":"the monitoring agent","options":[)"
            R"({"name":"api-token","description":"API token","default":""},)"
            R"({"name":"config-file","description":"Read configuration from this array of files","default":"a.json,b.json"},)"
            R"({"name":"help","description":"Show this usage message","default":"false"},)"
            R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
            R"({"name":"lookup-retry-interval","description":"Lookup retry interval","default":"10s"},)"
            R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
            R"({"name":"proxy-uri","description":"The URI for a http, https or socks5 proxy","default":""},)"
            R"({"name":"quote-me","description":"Quoted <a> & b","default":"say \"hi\"\\"},)"
            R"({"name":"register-retry-interval","description":"Register retry interval","default":"1m0s"},)"
            R"({"name":"version","description":"Show version and exit","default":"false"}]})"
            "\n");
}

TEST_F(Usage, JSONWithScopes) {
  const std::string all =
      R"({"name":"ks-steward","version":"1.2.3","synopsis":"the monitoring agent","options":[)"
      R"({"name":"api-token","description":"API token","default":"","scope":"public"},)"
      R"({"name":"config-file","description":"Read configuration from this array of files","default":"a.json,b.json","scope":"public"},)"
      R"({"name":"h","description":"Show this usage message","default":"false","scope":"hidden"},)"
      R"({"name":"help","description":"Show this usage message","default":"false","scope":"public"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false","scope":"public"},)"
      R"({"name":"lookup-retry-interval","description":"Lookup retry interval","default":"10s","scope":"public"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":"","scope":"public"},)"
      R"({"name":"proxy-uri","description":"The URI for a http, https or socks5 proxy","default":"","scope":"public"},)"
      R"({"name":"quote-me","description":"Quoted <a> & b","default":"say \"hi\"\\","scope":"public"},)"
      R"({"name":"register-retry-interval","description":"Register retry interval","default":"1m0s","scope":"public"},)"
      R"({"name":"secret-hidden","description":"Not for everyone","default":"false","scope":"hidden"},)"
      R"({"name":"version","description":"Show version and exit","default":"false","scope":"public"}]})";
  EXPECT_EQ(c.UsageJSONText(true, false), all + "\n");
  EXPECT_EQ(c.MarshalJSON(), all);
}

TEST(Config, JSONIndentedAndWithoutSynopsis) {
  Config c;
  c.Name = "tool";
  c.Version = "2.0";
  c.Init();
  EXPECT_EQ(c.UsageJSONText(false, true), R"({
  "name": "tool",
  "version": "2.0",
  "options": [
    {
      "name": "config-file",
      "description": "Read configuration from this array of files",
      "default": ""
    },
    {
      "name": "help",
      "description": "Show this usage message",
      "default": "false"
    },
    {
      "name": "help-json",
      "description": "Show this usage message as JSON",
      "default": "false"
    },
    {
      "name": "parameter-store-prefix",
      "description": "Parameter store prefixes comma separated",
      "default": ""
    },
    {
      "name": "version",
      "description": "Show version and exit",
      "default": "false"
    }
  ]
}
)");
}

TEST(Config, UsageKeepsTheRecordedSources) {
  testing::Harness h(testing::MakeTestDir());
  h.Declare();
  ASSERT_FALSE(h.Parse({"-log-level=6"}, {"KS_HOSTNAME=x"}));
  h.c.UsageText(true);
  h.c.UsageJSONText(true, true);
  EXPECT_EQ(h.Current("log-level").Source, "cmdline");
  EXPECT_EQ(h.Current("hostname").Source, "environ");
  h.c.Init();
  EXPECT_EQ(h.Current("log-level").Source, "") << "Init itself empties the records";
}

TEST(Config, MaskURLPassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"socks5://user:secret@host:1080", "socks5://user:xxxxx@host:1080"},
      {"http://u:p@ss@proxy/path?q=a:b@c", "http://u:xxxxx@proxy/path?q=a:b@c"},
      {"https://user@proxy:8080", "https://user@proxy:8080"},
      {"http://proxy:8080/a@b", "http://proxy:8080/a@b"},
      {"http://:pw@host", "http://:xxxxx@host"},
      {"auto", "auto"},
      {"", ""},
      {"user:pw@host:1080", "user:pw@host:1080"},
      {"1x://a:b@c", "1x://a:xxxxx@c"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskURLPassword(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace ks::config
