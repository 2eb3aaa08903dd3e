// The parameter-store source against moto_server: pages, decryption, prefixes in order, errors.
#include "aws/ssm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aws/parameter_store.h"
#include "config/fixture.h"
#include "core/fmt.h"
#include "support.h"
#include "tethra_http/netsetup.h"
#include "tethra_http/servers.h"

namespace ks::aws {
namespace {

using testing::Contains;
using testing::FakeServer;
using testing::Moto;
using testing::SeenRequest;
using testing::ServerOptions;
using testing::TempDir;

class SsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Moto::Shared().Url().empty()) GTEST_SKIP() << Moto::Shared().SkipReason();
    auto [c, err] = LoadDefaultConfig(ServerOptions(Moto::Shared().Url(), home_.path()));
    ASSERT_FALSE(err) << err.message();
    config_ = c;
  }

  // PutParameter through the same signed JSON call.
  void Put(const std::string& name, const std::string& value, const char* type = "String") {
    nlohmann::json body = {{"Name", name}, {"Value", value}, {"Type", type}, {"Overwrite", true}};
    auto [out, err] = SsmClient(*config_).client().CallJson("AmazonSSM", "PutParameter", body.dump());
    ASSERT_FALSE(err) << err.message();
  }

  TempDir home_;
  std::optional<Config> config_;
};

TEST_F(SsmTest, PagesDecryptionAndDirectChildrenOnly) {
  for (int i = 0; i < 23; i++) {
    Put(core::Sprintf("/ks/paging/p%02d", i), core::Sprintf("value-%d", i), i % 2 ? "SecureString" : "String");
  }
  Put("/ks/paging/sub/deeper", "not read");
  auto store = NewParameterStore(*config_);
  config::ParametersByPathRequest req{"/ks/paging/", true, false, ""};
  std::map<std::string, std::string> got;
  int pages = 0;
  for (;;) {
    auto [page, err] = store->GetParametersByPath(req);
    ASSERT_FALSE(err) << err.message();
    pages++;
    for (const auto& p : page.Parameters) got[p.Name] = p.Value;
    if (page.NextToken.empty()) break;
    req.NextToken = page.NextToken;
  }
  EXPECT_GT(pages, 1);
  ASSERT_EQ(got.size(), 23u);
  for (int i = 0; i < 23; i++) EXPECT_EQ(got[core::Sprintf("/ks/paging/p%02d", i)], core::Sprintf("value-%d", i));

  // Without decryption the service hands back the encrypted form: the flag is what decrypts.
  auto [raw, err] = SsmClient(*config_).GetParametersByPath({"/ks/paging/", false, false, ""});
  ASSERT_FALSE(err) << err.message();
  bool seen = false;
  for (const auto& p : raw.Parameters) {
    if (p.Name != "/ks/paging/p01") continue;
    seen = true;
    EXPECT_NE(p.Value, "value-1");
  }
  EXPECT_TRUE(seen);
}

TEST_F(SsmTest, TheWholeSourceThroughParse) {
  Put("/ks/first/log-level", "6");
  Put("/ks/first/api-token", "token-first", "SecureString");
  Put("/ks/first/sub/hostname", "from a sub-path");
  for (int i = 0; i < 12; i++) Put(core::Sprintf("/ks/first/unknown-%02d", i), "x");  // a second page
  Put("/ks/second/api-token", "token-second", "SecureString");
  Put("/ks/second/hostname", "host-second");
  Put("/ks/second/log-level", "2");

  for (const char* prefixes : {"/ks/first,/ks/second", "/ks/first/,/ks/second/"}) {
    config::testing::Harness h(config::testing::MakeTestDir());
    h.Declare();
    Config cfg = *config_;
    core::Hook<std::shared_ptr<config::ParameterStore>()>::Override hook(config::NewParameterStore,
                                                                         [cfg] { return NewParameterStore(cfg); });
    auto err = h.Parse({std::string("--parameter-store-prefix=") + prefixes}, {"KS_SILENT=true"});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(h.logLevel, 6);
    EXPECT_EQ(h.apiToken, "token-first");
    EXPECT_EQ(h.hostname, "host-second");
    EXPECT_EQ(h.Current("hostname").Source, "awsps");
    EXPECT_EQ(h.Current("api-token").Source, "awsps");
    EXPECT_EQ(h.Current("silent").Source, "environ");
  }
}

TEST_F(SsmTest, EarlierSourcesWin) {
  Put("/ks/late/hostname", "from the store");
  Put("/ks/late/log-level", "3");
  config::testing::Harness h(config::testing::MakeTestDir());
  h.Declare();
  Config cfg = *config_;
  core::Hook<std::shared_ptr<config::ParameterStore>()>::Override hook(config::NewParameterStore,
                                                                       [cfg] { return NewParameterStore(cfg); });
  auto err = h.Parse({"--parameter-store-prefix=/ks/late", "--hostname=cmd"}, {"KS_LOG_LEVEL=5"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(h.hostname, "cmd");
  EXPECT_EQ(h.logLevel, 5);
  EXPECT_EQ(h.Current("log-level").Source, "environ");
}

TEST_F(SsmTest, ServiceErrorsCarryCodeAndMessageButNoSigningMaterial) {
  // moto's own validation error, through the same call path.
  nlohmann::json body = {{"Name", "/ks/bad"}, {"Value", "v"}, {"Type", "NoSuchType"}};
  auto [out, err] = SsmClient(*config_).client().CallJson("AmazonSSM", "PutParameter", body.dump());
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.message(), "operation error SSM: PutParameter, StatusCode: 400, api error ")) << err.message();

  // A service error answer in the JSON 1.1 form.
  FakeServer fake([](const SeenRequest&) {
    return HttpResponse{400,
                        {{"Content-Type", "application/x-amz-json-1.1"}},
                        R"({"__type":"com.amazon.coral.service#AccessDeniedException","message":"not authorized"})"};
  });
  TempDir home;
  auto [cfg, lerr] = LoadDefaultConfig(ServerOptions(fake.Url(), home.path(), {{"AWS_SESSION_TOKEN", "SESSIONTOKEN"}}));
  auto [page, perr] = SsmClient(cfg).GetParametersByPath({"/ks/", true, false, ""});
  ASSERT_TRUE(perr);
  EXPECT_EQ(perr.message(),
            "operation error SSM: GetParametersByPath, StatusCode: 400, api error AccessDeniedException: \"not authorized\"");
  for (const char* secret : {"secret-testing", "SESSIONTOKEN", "Signature", "AKIDTESTING"}) {
    EXPECT_FALSE(Contains(perr.message(), secret)) << secret;
  }
  // What the service saw: the JSON 1.1 request, signed with the session token.
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(HeaderValue(seen[0].Headers, "X-Amz-Target"), "AmazonSSM.GetParametersByPath");
  EXPECT_EQ(HeaderValue(seen[0].Headers, "Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(HeaderValue(seen[0].Headers, "X-Amz-Security-Token"), "SESSIONTOKEN");
  EXPECT_TRUE(Contains(HeaderValue(seen[0].Headers, "Authorization"), "/us-east-1/ssm/aws4_request"));
  auto sent = nlohmann::json::parse(seen[0].Body);
  EXPECT_EQ(sent, nlohmann::json({{"Path", "/ks/"}, {"WithDecryption", true}, {"Recursive", false}}));
}

TEST_F(SsmTest, RequestsAreBoundedAndEndpointsOverridable) {
  testing::SilentListener silent;
  TempDir home;
  LoadOptions o = ServerOptions(silent.Url(), home.path());
  o.timeout = std::chrono::milliseconds(300);
  auto [hung, herr] = LoadDefaultConfig(o);
  auto [page, err] = NewParameterStore(hung)->GetParametersByPath({"/ks/", true, false, ""});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.message(), "operation error SSM: GetParametersByPath, ")) << err.message();
  EXPECT_TRUE(Contains(err.message(), "timeout exceeded")) << err.message();

  // The service's own variable wins over the general one.
  std::string nothing = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  auto [cfg, lerr] =
      LoadDefaultConfig(ServerOptions(nothing, home.path(), {{"AWS_ENDPOINT_URL_SSM", Moto::Shared().Url()}}));
  EXPECT_FALSE(SsmClient(cfg).GetParametersByPath({"/ks/", true, false, ""}).err);
  auto [rds_only, rerr] =
      LoadDefaultConfig(ServerOptions(Moto::Shared().Url(), home.path(), {{"AWS_ENDPOINT_URL_SSM", nothing}}));
  EXPECT_TRUE(SsmClient(rds_only).GetParametersByPath({"/ks/", true, false, ""}).err);
}

// As start-up sets the process transport up: service requests go through the proxy (a CONNECT
// tunnel with basic authorization), and TLS inside it is checked against the roots in force.
TEST_F(SsmTest, ReachesTheHttpsEndpointThroughTheProxyOfNetworkSetUp) {
  tethra::testing::Tinyproxy proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.error();
  Put("/ks/proxied", "yes");
  core::Hook<std::string_view()>::Override roots(tethra::detail::rootsBundle, [] {
    return std::string_view(tethra::testing::TestPKI::Get().caPEM);
  });
  const std::string live = "http://proxyuser:proxypass@127.0.0.1:" + std::to_string(proxy.port);
  const std::string dead = "http://proxyuser:proxypass@127.0.0.1:" + std::to_string(testing::UnusedPort());
  struct Case {
    std::string name, proxy;
    bool overrideOsCerts, skipCerts;
    std::string failure;  // "" for success
  } cases[] = {
      {"override roots", live, true, false, ""},
      {"skip certificates", live, false, true, ""},
      {"operating system's roots", live, false, false, "certificate"},
      {"proxy down", dead, true, false, "proxyconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(tethra::NetSetup(c.proxy, c.overrideOsCerts, c.skipCerts));
    LoadOptions o = ServerOptions(Moto::Shared().Url(), home_.path());
    o.transport = nullptr;  // the default: the process transport
    auto [cfg, lerr] = LoadDefaultConfig(o);
    ASSERT_FALSE(lerr) << lerr.message();
    auto [page, err] = SsmClient(cfg).GetParametersByPath({"/ks/", true, false, ""});
    tethra::detail::ResetNetSetup();
    if (c.failure.empty()) {
      ASSERT_FALSE(err) << err.message();
      bool found = false;
      for (const auto& p : page.Parameters) found = found || (p.Name == "/ks/proxied" && p.Value == "yes");
      EXPECT_TRUE(found);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Contains(err.message(), c.failure)) << err.message();
      EXPECT_FALSE(Contains(err.message(), "proxypass")) << err.message();
    }
  }
}

}  // namespace
}  // namespace ks::aws
