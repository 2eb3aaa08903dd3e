// What errors show of an AWS error answer: masked, cut, quoted; and an answer that echoes the
// signed request.
#include "aws/shown.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aws/ssm.h"
#include "support.h"

namespace ks::aws {
namespace {

using testing::Contains;
using testing::FakeServer;
using testing::SeenRequest;
using testing::ServerOptions;
using testing::TempDir;

TEST(Shown, MasksWhatCouldBeACredential) {
  const Credentials creds{"OWNKEYID", "own-secret", "own-token"};
  struct Case {
    std::string text, want;
  } cases[] = {
      {"not authorized", R"("not authorized")"},
      {"line\nbreak \"q\"", R"("line\nbreak \"q\"")"},
      {"key AKIAIOSFODNN7EXAMPLE.", R"("key xxxxx.")"},
      {"key ASIAY34FZKBOKMUTVV7A,", R"("key xxxxx,")"},
      {"secret=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY;", R"("secret=xxxxx;")"},
      {"ours: OWNKEYID own-secret own-token", R"("ours: xxxxx xxxxx xxxxx")"},
      // Names, numbers and paths stay.
      {"User: arn:aws:iam::123456789012:user/ks-steward", R"("User: arn:aws:iam::123456789012:user/ks-steward")"},
      {"ACCESSDENIED on /ks/a/rather/long/parameter/path/with/parts/2024", R"("ACCESSDENIED on /ks/a/rather/long/parameter/path/with/parts/2024")"},
      {std::string(600, 'a'), "\"" + std::string(kMaxShownBytes, 'a') + "\"..."},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownMessage(c.text, creds), c.want) << c.text;
  EXPECT_EQ(ShownCode("AccessDeniedException", creds), "AccessDeniedException");
  EXPECT_EQ(ShownCode("Bad code", creds), R"("Bad code")");
  EXPECT_EQ(ShownCode("AKIAIOSFODNN7EXAMPLE", creds), R"("xxxxx")");
}

TEST(Shown, AnAnswerThatEchoesTheRequestShowsNoKey) {
  FakeServer fake([](const SeenRequest& r) {
    nlohmann::json body = {{"__type", "AccessDeniedException"},
                           {"message", "you sent " + HeaderValue(r.Headers, "Authorization") + " " +
                                           HeaderValue(r.Headers, "X-Amz-Security-Token") + " " +
                                           std::string(1000, '.')}};
    return HttpResponse{400, {{"Content-Type", "application/x-amz-json-1.1"}}, body.dump()};
  });
  TempDir home;
  auto [cfg, lerr] = LoadDefaultConfig(ServerOptions(fake.Url(), home.path(), {{"AWS_SESSION_TOKEN", "SESSIONTOKEN"}}));
  ASSERT_FALSE(lerr) << lerr.message();
  auto [creds, cerr] = cfg.Retrieve();
  ASSERT_FALSE(cerr) << cerr.message();
  auto [page, err] = SsmClient(cfg).GetParametersByPath({"/ks/", true, false, ""});
  ASSERT_TRUE(err);
  const std::string m = err.message();
  EXPECT_TRUE(Contains(m, R"(api error AccessDeniedException: "you sent AWS4-HMAC-SHA256 Credential=xxxxx/)")) << m;
  for (const std::string& secret : {creds.AccessKeyId, creds.SecretAccessKey, creds.SessionToken}) {
    EXPECT_FALSE(Contains(m, secret)) << secret << " in " << m;
  }
  EXPECT_TRUE(m.ends_with("...\"...")) << m;
  EXPECT_LT(m.size(), kMaxShownBytes + 200);
}

}  // namespace
}  // namespace ks::aws
