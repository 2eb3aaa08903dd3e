// Request signing against published signatures and against botocore's signer.
#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/strings.h"
#include "support.h"

namespace ks::aws {
namespace {

const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};

core::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  auto day = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d));
  return std::chrono::time_point_cast<core::Time::duration>(day + std::chrono::hours(h) + std::chrono::minutes(mi) +
                                                            std::chrono::seconds(s));
}

std::string Signature(const HttpRequest& signed_request) {
  std::string auth = HeaderValue(signed_request.Headers, "Authorization");
  return auth.substr(auth.rfind('=') + 1);
}

TEST(SigV4, PublishedVectors) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    Headers headers;
    const char* body;
    const char* service;
    const char* signature;
  };
  const Case cases[] = {
      {"get-vanilla", "GET", "https://example.amazonaws.com/", {}, "", "service",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "GET", "https://example.amazonaws.com/?Param2=value2&Param1=value1", {}, "",
       "service", "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-unreserved", "GET",
       "https://example.amazonaws.com/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", {}, "",
       "service", "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-relative-relative", "GET", "https://example.amazonaws.com/example1/example2/../..", {}, "", "service",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-x-www-form-urlencoded", "POST", "https://example.amazonaws.com/",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, "Param1=value1", "service",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"iam-list-users", "GET", "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}, "", "iam",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& c : cases) {
    HttpRequest r{c.method, c.url, c.headers, c.body};
    Sign(r, kExample, "us-east-1", c.service, At(2015, 8, 30, 12, 36, 0));
    EXPECT_EQ(Signature(r), c.signature) << c.name;
    EXPECT_EQ(HeaderValue(r.Headers, "X-Amz-Date"), "20150830T123600Z") << c.name;
  }
}

TEST(SigV4, PublishedIntermediateForms) {
  HttpRequest r{"GET", "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
                {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"X-Amz-Date", "20150830T123600Z"}}};
  std::string names;
  std::string canonical = CanonicalRequest(r, &names);
  EXPECT_EQ(names, "content-type;host;x-amz-date");
  EXPECT_EQ(Sha256Hex(canonical), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(core::HexEncode(SigningKey(kExample.SecretAccessKey, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  EXPECT_EQ(StringToSign("20150830T123600Z", "us-east-1", "iam", canonical),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
}

TEST(SigV4, ResigningReplacesTheEarlierSignature) {
  HttpRequest r{"POST", "http://127.0.0.1:8080/", {{"Content-Type", "application/x-amz-json-1.1"}}, "{}"};
  Credentials with_token = kExample;
  with_token.SessionToken = "token-1";
  Sign(r, with_token, "eu-west-1", "ssm", At(2024, 2, 29, 23, 59, 59));
  Sign(r, kExample, "eu-west-1", "ssm", At(2024, 3, 1, 0, 0, 0));
  int auth = 0;
  for (const auto& [k, v] : r.Headers) auth += core::ToLower(k) == "authorization";
  EXPECT_EQ(auth, 1);
  EXPECT_EQ(HeaderValue(r.Headers, "X-Amz-Security-Token"), "");
  EXPECT_EQ(HeaderValue(r.Headers, "X-Amz-Date"), "20240301T000000Z");
  EXPECT_NE(HeaderValue(r.Headers, "Authorization").find("SignedHeaders=content-type;host;x-amz-date,"),
            std::string::npos);
}

// The signer of the machine's botocore, fed the same requests at the same instants.
const char* kBotocoreSigner = R"PY(
import datetime, json, sys, types
try:
    import botocore.auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    sys.exit(3)
when = None
class Frozen(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return when
    @classmethod
    def now(cls, tz=None):
        return when
# Newer releases read the time through get_current_datetime, older ones through datetime.
botocore.auth.get_current_datetime = lambda *a, **k: when
botocore.auth.datetime = types.SimpleNamespace(datetime=Frozen, timezone=datetime.timezone, timedelta=datetime.timedelta)
out = []
for c in json.load(sys.stdin):
    when = datetime.datetime.strptime(c["time"], "%Y%m%dT%H%M%SZ")
    r = AWSRequest(method=c["method"], url=c["url"], headers=dict(c["headers"]), data=c["body"].encode())
    creds = Credentials(c["id"], c["secret"], c["token"] or None)
    botocore.auth.SigV4Auth(creds, c["service"], c["region"]).add_auth(r)
    out.append(r.headers["Authorization"])
print(json.dumps(out))
)PY";

TEST(SigV4, AgreesWithBotocore) {
  struct Case {
    HttpRequest request;
    Credentials creds;
    const char* region;
    const char* service;
    core::Time at;
  };
  const Credentials session{"ASIAEXAMPLE", "secret/with+chars=", "IQoJb3JpZ2luX2VjE//session+token=="};
  std::vector<Case> cases = {
      {{"POST", "https://ssm.eu-west-1.amazonaws.com/",
        {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
        R"({"Path":"/ks/","WithDecryption":true,"Recursive":false})"},
       session, "eu-west-1", "ssm", At(2024, 2, 29, 23, 59, 59)},
      {{"POST", "http://127.0.0.1:5000/", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        "Action=DescribeDBInstances&Version=2014-10-31&Marker=abc%3D%3D"},
       kExample, "us-east-1", "rds", At(2026, 12, 15, 3, 41, 13)},
      {{"GET", "https://example.amazonaws.com/a%20b/./c/../d?b=2&a=%2F%7E&a=1&empty=&sp=x%20y", {}, ""},
       session, "ap-southeast-2", "service", At(2015, 8, 30, 12, 36, 0)},
      {{"GET", "http://[::1]:8443/x", {{"X-Custom", "  several   blanks  inside "}, {"Accept", "*/*"}}, ""},
       kExample, "cn-north-1", "rds", At(2000, 1, 1, 0, 0, 0)},
  };
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : c.request.Headers) headers.push_back({k, v});
    input.push_back({{"method", c.request.Method}, {"url", c.request.Url}, {"headers", headers},
                     {"body", c.request.Body}, {"id", c.creds.AccessKeyId}, {"secret", c.creds.SecretAccessKey},
                     {"token", c.creds.SessionToken}, {"region", c.region}, {"service", c.service},
                     {"time", AmzDate(c.at)}});
  }
  auto run = testing::Run({"python3", "-c", kBotocoreSigner}, input.dump());
  if (run.status == -1 || run.status == 127) GTEST_SKIP() << "python3 is not installed";
  if (run.status == 3) GTEST_SKIP() << "botocore is not installed in this machine's python3";
  ASSERT_EQ(run.status, 0) << run.out;
  auto want = nlohmann::json::parse(run.out);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    HttpRequest r = cases[i].request;
    Sign(r, cases[i].creds, cases[i].region, cases[i].service, cases[i].at);
    EXPECT_EQ(HeaderValue(r.Headers, "Authorization"), want[i].get<std::string>()) << "case " << i << ": " << r.Url;
  }
}

}  // namespace
}  // namespace ks::aws
