// The sources of option values, their precedence and the source each option remembers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fixture.h"

namespace ks::config {
namespace {

using testing::ConfigTest;
using testing::Harness;

// A parameter store serving fixed pages per path; a page's NextToken names the next page.
class FakeStore : public ParameterStore {
 public:
  // pages[path][token] is the answer to a request for path with that continuation token.
  std::map<std::string, std::map<std::string, ParametersByPathPage>> pages;
  std::vector<ParametersByPathRequest> requests;
  core::Error fail;

  core::Result<ParametersByPathPage> GetParametersByPath(const ParametersByPathRequest& r) override {
    requests.push_back(r);
    if (fail) return {{}, fail};
    auto path = pages.find(r.Path);
    if (path == pages.end()) return {{}, {}};
    auto page = path->second.find(r.NextToken);
    if (page == path->second.end()) return {{}, core::Error::New("unknown token")};
    return {page->second, {}};
  }
};

class Sources : public ConfigTest {
 protected:
  void SetUp() override { Declare(); }

  // Installs the store for the Parse calls of this test.
  void UseStore(std::shared_ptr<FakeStore> s) {
    store = std::move(s);
    storeOverride.emplace(NewParameterStore, [this] {
      ++storesMade;
      return store;
    });
  }

  std::shared_ptr<FakeStore> store;
  int storesMade = 0;
  std::optional<core::Hook<std::shared_ptr<ParameterStore>()>::Override> storeOverride;
};

TEST_F(Sources, Precedence) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* file1;  // contents of the first default file, nullptr: absent
    const char* file2;
    const char* stored;  // the parameter /ks/log-level, nullptr: absent
    const char* want;
    const char* source;
  } cases[] = {
      {"default", {}, {}, nullptr, nullptr, nullptr, "4", ""},
      {"parameter store", {}, {}, nullptr, nullptr, "2", "2", "awsps"},
      {"second file over the store", {}, {}, nullptr, R"({"log-level": 1})", "2", "1", "cfgfile"},
      {"first file over the second", {}, {}, R"({"log-level": 3})", R"({"log-level": 1})", "2", "3", "cfgfile"},
      {"environment over files", {}, {"KS_LOG_LEVEL=6"}, R"({"log-level": 3})", nullptr, "2", "6", "environ"},
      {"command line over all", {"--log-level=5"}, {"KS_LOG_LEVEL=6"}, R"({"log-level": 3})", nullptr, "2", "5", "cmdline"},
      {"refused environment value falls through", {}, {"KS_LOG_LEVEL=high"}, R"({"log-level": "3"})", nullptr, nullptr, "3", "cfgfile"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each case gets an option set and variables of its own.
    Harness fresh(dir());
    fresh.Declare();
    fresh.c.ParameterStorePrefix = "/ks";
    if (tc.file1) Write("default1.json", tc.file1);
    if (tc.file2) Write("default2.json", tc.file2);
    fresh.c.ConfigFile = Path("default1.json") + "," + Path("default2.json");
    auto s = std::make_shared<FakeStore>();
    if (tc.stored) s->pages["/ks/"][""] = {{{"/ks/log-level", tc.stored}}, ""};
    core::Hook<std::shared_ptr<ParameterStore>()>::Override o(NewParameterStore, [s] { return s; });
    ASSERT_FALSE(fresh.Parse(tc.args, tc.env));
    EXPECT_EQ(fresh.Current("log-level").Value, tc.want);
    EXPECT_EQ(fresh.Current("log-level").Source, tc.source);
    // The API's values come last: they change only what no source set.
    fresh.c.SetMultipleWithSource("api", {{"log-level", "0"}});
    EXPECT_EQ(fresh.Current("log-level").Value, *tc.source ? tc.want : "0");
    std::filesystem::remove(Path("default1.json"));
    std::filesystem::remove(Path("default2.json"));
  }
}

TEST_F(Sources, ApiValuesApplyOnceAndOnlyToUnsetOptions) {
  ASSERT_FALSE(Parse({"-hostname=h"}));
  c.SetMultipleWithSource("api", {{"log-level", "6"}, {"hostname", "api-host"}, {"no-such", "1"}});
  c.SetMultipleWithSource("api", {{"log-level", "2"}});
  EXPECT_EQ(logLevel, 6);
  EXPECT_EQ(Current("log-level").Source, "api");
  EXPECT_EQ(hostname, "h");
  c.SetMultiple({{"log-max-size", "7"}});
  EXPECT_EQ(logMaxSize, 7);
  EXPECT_EQ(Current("log-max-size").Source, "");
}

TEST_F(Sources, EnvironmentNames) {
  c.EnvPrefix = "KS";
  auto got = c.Normalize({"KS_API_TOKEN=a", "KS_Api_Token=b", "KS_api-token=c=d", "ks_log_level=1", "KS_LOG_LEVEL", "OTHER=1",
                          "KS_LOG_MAX_SIZE="});
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"api-token", "c=d"}, {"log-max-size", ""}}));
}

TEST_F(Sources, EqualsSignInEnvironmentPrefix) {
  c.EnvPrefix = "K=S";
  core::Error err = Parse({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid character in environment prefix: '='");
}

TEST_F(Sources, DefaultFilesMayBeMissing) {
  ASSERT_FALSE(Parse({}));
  for (const auto& [name, opt] : c.CurrentConfig()) EXPECT_NE(opt.Source, "cfgfile") << name;
}

TEST_F(Sources, DefaultFileThatIsADirectoryIsSkipped) {
  std::filesystem::create_directories(Path("default1.json"));
  ASSERT_FALSE(Parse({}));
}

TEST_F(Sources, FilesThatWereAskedForMustBeReadable) {
  std::filesystem::create_directories(Path("dir.json"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string prefix;  // what the error begins with
  } cases[] = {
      {{"--config-file", Path("missing.json")}, {}, "open " + Path("missing.json") + ": no such file or directory"},
      {{}, {"KS_CONFIG_FILE=" + Path("missing.json")}, "open " + Path("missing.json") + ": no such file or directory"},
      {{"--config-file", Path("dir.json")}, {}, ""},
  };
  for (const auto& tc : cases) {
    Harness fresh(dir());
    fresh.Declare();
    core::Error err = fresh.Parse(tc.args, tc.env);
    ASSERT_TRUE(err) << tc.prefix;
    EXPECT_EQ(err.message().substr(0, tc.prefix.size()), tc.prefix);
    EXPECT_NE(err.message().find(Path(tc.prefix.empty() ? "dir.json" : "missing.json")), std::string::npos) << err.message();
  }
}

TEST_F(Sources, FileContents) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted; "": any error
    const char* option;
    const char* want;
  } cases[] = {
      {R"({"log-level": 6, "checkin-interval": "30s", "unknown": 1})", nullptr, "checkin-interval", "30s"},
      {R"({"log-level": "high"})", "strconv.ParseInt: parsing \"high\": invalid syntax", "log-level", "4"},
      {R"({"log-max-size": 1000000})", "strconv.ParseInt: parsing \"1e+06\": invalid syntax", "log-max-size", "5000"},
      {R"({"log-max-size": "1000000"})", nullptr, "log-max-size", "1000000"},
      {R"({"log-max-size": 999999})", nullptr, "log-max-size", "999999"},
      {R"({"checkin-interval": 30})", "time: missing unit in duration \"30\"", "checkin-interval", "1m0s"},
      {R"({"silent": true, "ratio": 0.00001})", nullptr, "ratio", "1e-05"},
      {R"({"hostname": null})", nullptr, "hostname", "<nil>"},
      {R"({"hostname": ["a", 1]})", nullptr, "hostname", R"(["a",1])"},
      {R"({"hostname": "x",)", "", "hostname", ""},
      {R"(["log-level", 6])", "json: cannot unmarshal array into an object of options", "log-level", "4"},
      {"", "", "log-level", "4"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    Harness fresh(dir());
    fresh.Declare();
    std::string file = Write("given.json", tc.json);
    core::Error err = fresh.Parse({"-config-file=" + file});
    if (!tc.error) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(fresh.Current(tc.option).Source, "cfgfile");
    } else {
      ASSERT_TRUE(err);
      // Every error about the contents names the file first.
      EXPECT_EQ(err.message().substr(0, file.size() + 2), file + ": ") << err.message();
      if (*tc.error) {
        EXPECT_EQ(err.message(), file + ": " + tc.error);
      }
      EXPECT_EQ(fresh.Current(tc.option).Source, "");
    }
    EXPECT_EQ(fresh.Current(tc.option).Value, tc.want);
  }
}

// A member that names no option (a typo, an option of another version) is told of by name, the
// file's text quoted and cut, and the file's other members are read as usual.
TEST_F(Sources, FileMembersThatNameNoOptionAreToldOf) {
  std::vector<std::string> told;
  c.Warn = [&](const std::string& text) { told.push_back(text); };
  const std::string longName = std::string(300, 'x');
  std::string file = Write("given.json", R"({"api-tokn": "t", "nope-option": 1, "log-level": 6, "a\nb\u001b": 0, ")" +
                                             longName + R"(": 0})");
  ASSERT_FALSE(Parse({"-config-file=" + file}));
  EXPECT_EQ(Current("log-level").Value, "6");
  EXPECT_EQ(Current("api-token").Value, "");
  const std::string prefix = file + ": member ";
  const std::string cut = "\"" + std::string(200, 'x') + "\"";
  EXPECT_THAT(told, ::testing::UnorderedElementsAre(prefix + R"("api-tokn" names no option; ignored)",
                                                    prefix + R"("nope-option" names no option; ignored)",
                                                    prefix + R"("a\nb\x1b" names no option; ignored)",
                                                    prefix + cut + " names no option; ignored"));
}

TEST_F(Sources, MalformedJSONNamesThePlace) {
  std::string file = Write("bad.json", "{\n  \"log-level\": 6\n  \"hostname\": \"x\"\n}");
  core::Error err = Parse({"-config-file", file});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(file + ": ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("line 3"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("[json.exception"), std::string::npos) << err.message();
}

TEST_F(Sources, ParameterStore) {
  auto s = std::make_shared<FakeStore>();
  s->pages["/a/"][""] = {{{"/a/log-level", "6"}, {"/a/hostname", "page1"}}, "t1"};
  s->pages["/a/"]["t1"] = {{{"/a/hostname", "page2"}, {"/a/api-token", "secret"}, {"/elsewhere/ratio", "9"}}, ""};
  s->pages["/b/"][""] = {{{"/b/log-max-size", "77"}, {"/b/log-level", "1"}, {"/b/no-such", "x"}, {"/b/ratio", "bad"}}, ""};
  UseStore(s);
  c.ParameterStorePrefix = "/a,/b/";
  ASSERT_FALSE(Parse({}, {"KS_API_TOKEN=from-env"}));

  ASSERT_EQ(s->requests.size(), 3u);
  for (const auto& r : s->requests) {
    EXPECT_TRUE(r.WithDecryption);
    EXPECT_FALSE(r.Recursive);
  }
  EXPECT_EQ(s->requests[0].Path, "/a/");
  EXPECT_EQ(s->requests[1].NextToken, "t1");
  EXPECT_EQ(s->requests[2].Path, "/b/");

  EXPECT_EQ(logLevel, 6) << "the first prefix wins";
  EXPECT_EQ(hostname, "page1") << "the first page wins";
  EXPECT_EQ(apiToken, "from-env") << "an earlier source wins";
  EXPECT_EQ(logMaxSize, 77);
  EXPECT_EQ(Current("log-max-size").Source, "awsps");
  EXPECT_EQ(Current("ratio").Value, "0.5") << "a name outside the path stays whole and names no option";
  EXPECT_EQ(Current("ratio").Source, "");
}

TEST_F(Sources, ParameterStoreErrors) {
  {
    core::Hook<std::shared_ptr<ParameterStore>()>::Override none(NewParameterStore, [] { return nullptr; });
    core::Error err = Parse({"-parameter-store-prefix=/ks"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Failed to create ssm client");
  }
  auto s = std::make_shared<FakeStore>();
  s->pages["/ks/"][""] = {{{"/ks/log-level", "6"}}, "more"};
  UseStore(s);
  core::Error err = Parse({"-parameter-store-prefix=/ks"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown token") << "a failed page fails the read";
  EXPECT_EQ(logLevel, 4) << "nothing of a failed read is applied";
  s->fail = core::Error::New("AccessDeniedException: denied");
  err = Parse({"-parameter-store-prefix=/ks"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "AccessDeniedException: denied");
  EXPECT_EQ(storesMade, 1) << "the client is made once";
}

TEST_F(Sources, NoPrefixNoStore) {
  UseStore(std::make_shared<FakeStore>());
  ASSERT_FALSE(Parse({}));
  EXPECT_EQ(storesMade, 0);
}

TEST_F(Sources, CurrentConfigListsEveryOption) {
  ASSERT_FALSE(Parse({"-api-token=tok"}));
  CurrentOptions cur = c.CurrentConfig();
  for (const char* name : {"config-file", "parameter-store-prefix", "version", "help", "h", "help-json", "log-level",
                           "silent", "api-token"}) {
    EXPECT_TRUE(cur.contains(name)) << name;
  }
  EXPECT_EQ(cur.at("api-token").Value, "tok") << "the value is real; whoever shows it masks it";
  EXPECT_TRUE(cur.at("api-token").Sensitive);
  EXPECT_FALSE(cur.at("log-level").Sensitive);
  EXPECT_EQ(cur.at("checkin-interval").Value, "1m0s");
  EXPECT_EQ(cur.at("checkin-interval").Source, "");
}

}  // namespace
}  // namespace ks::config
