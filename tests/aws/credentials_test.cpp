// Region and credentials from the environment, the shared files in a temporary HOME, container
// credentials and a fake instance-metadata endpoint.
#include "aws/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "aws/config.h"
#include "aws/examine.h"
#include "core/clock.h"
#include "core/strings.h"
#include "support.h"

namespace ks::aws {
namespace {

using testing::Contains;
using testing::FakeServer;
using testing::MapEnv;
using testing::SeenRequest;
using testing::TempDir;

using Vars = std::map<std::string, std::string>;

// The environment is the given map, and both transports are the loopback-only ones, so a test's
// result depends on the variables it lists and on the servers it starts itself. The five-second
// metadata timeout leaves a loaded machine time to answer.
LoadOptions Options(Vars vars) {
  LoadOptions o;
  o.env = MapEnv(std::move(vars));
  o.transport = testing::LoopbackOnly();
  o.direct = testing::LoopbackOnly();
  o.metadata_timeout = std::chrono::seconds(5);
  return o;
}

// Records a load failure with EXPECT, since ASSERT may only be used in a function returning void,
// and hands back the config all the same. Tests that want the load to fail call LoadDefaultConfig
// themselves.
Config Load(Vars vars) {
  auto [c, err] = LoadDefaultConfig(Options(std::move(vars)));
  EXPECT_FALSE(err) << err.message();
  return c;
}

// Derives the secret and the token from the id, so that a mixed-up field shows in a comparison:
// ROLEKEY gives sk-ROLEKEY and tok-ROLEKEY. The id is pasted in without JSON escaping and must
// hold no quote or backslash.
std::string CredentialDoc(const std::string& id, core::Time expires) {
  return R"({"Code":"Success","AccessKeyId":")" + id + R"(","SecretAccessKey":"sk-)" + id + R"(","Token":"tok-)" + id +
         R"(","Expiration":")" + core::FormatRFC3339Nano(expires) + "\"}";
}

TEST(Credentials, EnvironmentComesFirst) {
  TempDir home;
  // The file holds a complete key pair as well, so reading it ahead of the environment would give
  // FILE instead of a failure.
  home.Write(".aws/credentials", "[default]\naws_access_key_id = FILE\naws_secret_access_key = FILESECRET\n");
  auto c = Load({{"HOME", home.path()}, {"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"},
                 {"AWS_SESSION_TOKEN", "ENVTOKEN"}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto [creds, err] = c.Retrieve();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(creds.AccessKeyId, "ENV");
  EXPECT_EQ(creds.SecretAccessKey, "ENVSECRET");
  EXPECT_EQ(creds.SessionToken, "ENVTOKEN");

  // The older variable names are enough on their own, and they too come before the file, which
  // would give FILE.
  auto old = Load({{"HOME", home.path()}, {"AWS_ACCESS_KEY", "OLD"}, {"AWS_SECRET_KEY", "OLDSECRET"}});
  EXPECT_EQ(old.Retrieve().value.AccessKeyId, "OLD");
}

TEST(Credentials, ProfilesFromTheSharedFiles) {
  TempDir home;
  // Section both has CRLF line ends and no spaces around the equals sign. The reader has to drop
  // the carriage return, or the id would compare as CREDFILE plus a stray character.
  home.Write(".aws/credentials",
             "# keys\n[default]\naws_access_key_id = DEF\naws_secret_access_key = DEFSECRET\n"
             "[both]\naws_access_key_id=CREDFILE\r\naws_secret_access_key=S\r\n");
  // Here sections other than default carry the word profile before the name. The indented line
  // under s3 is a nested setting that must not upset the sections after it. Profile both has an id
  // but no secret, so its keys have to come from the credentials file while its region comes from
  // this one.
  home.Write(".aws/config",
             "[default]\nregion = eu-central-1\n"
             "[profile other]\nregion = ap-south-1\naws_access_key_id = OTHER\naws_secret_access_key = OS\n"
             "s3 =\n  max_concurrent_requests = 20\n"
             "[profile both]\naws_access_key_id = CONFIGFILE\nregion = us-west-2\n");
  // Each case adds its variables to HOME. In the fifth, AWS_REGION beats both AWS_DEFAULT_REGION
  // and the profile's ap-south-1, while the keys still come from profile other.
  struct Case {
    Vars extra;
    const char* id;
    const char* region;
  } cases[] = {
      {{}, "DEF", "eu-central-1"},
      {{{"AWS_PROFILE", "other"}}, "OTHER", "ap-south-1"},
      {{{"AWS_DEFAULT_PROFILE", "other"}}, "OTHER", "ap-south-1"},
      {{{"AWS_PROFILE", "both"}}, "CREDFILE", "us-west-2"},  // the credentials file wins
      {{{"AWS_PROFILE", "other"}, {"AWS_REGION", "sa-east-1"}, {"AWS_DEFAULT_REGION", "x"}}, "OTHER", "sa-east-1"},
      {{{"AWS_DEFAULT_REGION", "ca-central-1"}}, "DEF", "ca-central-1"},
  };
  for (const auto& c : cases) {
    Vars vars = c.extra;
    vars["HOME"] = home.path();
    auto cfg = Load(vars);
    auto [creds, err] = cfg.Retrieve();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(creds.AccessKeyId, c.id);
    EXPECT_EQ(cfg.Region().value, c.region);
  }

  // The variables that move the files.
  TempDir elsewhere;
  // HOME still points at the first pair of files, so DEF or eu-central-1 below would mean that the
  // moved paths were ignored.
  std::string creds = elsewhere.Write("c.ini", "[default]\naws_access_key_id = MOVED\naws_secret_access_key = M\n");
  std::string conf = elsewhere.Write("f.ini", "[default]\nregion = me-south-1\n");
  auto moved = Load({{"HOME", home.path()}, {"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_CONFIG_FILE", conf}});
  EXPECT_EQ(moved.Retrieve().value.AccessKeyId, "MOVED");
  EXPECT_EQ(moved.Region().value, "me-south-1");
}

TEST(Credentials, ANamedProfileThatNoFileHasFailsTheLoad) {
  TempDir home;
  home.Write(".aws/config", "[profile real]\nregion = eu-west-1\n");
  // The config file exists and can be parsed, so the error is about the profile alone. Only a
  // profile asked for by name is required to exist.
  auto [cfg, err] = LoadDefaultConfig(Options({{"HOME", home.path()}, {"AWS_PROFILE", "missing"}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to get shared config profile, missing");
  // The default profile may be missing: the load succeeds, the request fails later.
  auto [def, derr] = LoadDefaultConfig(Options({{"HOME", home.path()}}));
  EXPECT_FALSE(derr);
}

TEST(Credentials, UnsupportedSourcesAreNamedNeverRun) {
  TempDir home;
  // The path lies in the fresh temporary directory, so the file can exist at the end only if the
  // command in the credential_process case was run.
  std::string marker = home.path() + "/ran";
  struct Case {
    const char* lines;
    const char* named;
  } cases[] = {
      {"role_arn = arn:aws:iam::1:role/r\nsource_profile = default\n", "role assumption (role_arn)"},
      {"sso_start_url = https://example.invalid/start\nsso_account_id = 1\n", "single sign-on (sso_start_url)"},
      {"sso_session = corp\n", "single sign-on (sso_session)"},
      {"credential_process = /bin/sh -c 'touch MARKER'\n", "credential_process"},
      {"web_identity_token_file = /tmp/token\n", "web identity (web_identity_token_file)"},
  };
  for (const auto& c : cases) {
    std::string lines = c.lines;
    // Puts the real path in place of the six letters of MARKER. The other cases don't contain the
    // word and pass through unchanged.
    if (size_t at = lines.find("MARKER"); at != std::string::npos) lines.replace(at, 6, marker);
    home.Write(".aws/config", "[profile p]\n" + lines);
    auto cfg = Load({{"HOME", home.path()}, {"AWS_PROFILE", "p"}});
    // The load accepts such a profile. The refusal comes here, when credentials are asked for, and
    // names both the setting and the profile.
    auto [creds, err] = cfg.Retrieve();
    ASSERT_TRUE(err) << c.named;
    EXPECT_TRUE(Contains(err.message(), c.named)) << err.message();
    EXPECT_TRUE(Contains(err.message(), "profile p")) << err.message();
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "credential_process was run";

  // Keys beside a role still mean the role; keys beside credential_process are used.
  home.Write(".aws/config", "[profile p]\naws_access_key_id = K\naws_secret_access_key = S\nrole_arn = r\n");
  // A role outranks the static keys next to it: using K directly would sign with another identity
  // than the one the profile asks for.
  EXPECT_TRUE(Contains(Load({{"HOME", home.path()}, {"AWS_PROFILE", "p"}}).Retrieve().err.message(), "role_arn"));
  home.Write(".aws/config", "[profile p]\naws_access_key_id = K\naws_secret_access_key = S\ncredential_process = x\n");
  EXPECT_EQ(Load({{"HOME", home.path()}, {"AWS_PROFILE", "p"}}).Retrieve().value.AccessKeyId, "K");

  // HOME names a directory that doesn't exist, so no profile plays a part and the error has to
  // come from the environment variables, naming the one that was set.
  auto cfg = Load({{"HOME", home.path() + "/none"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "/tmp/t"}, {"AWS_ROLE_ARN", "r"}});
  auto [creds, err] = cfg.Retrieve();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.message(), "AWS_WEB_IDENTITY_TOKEN_FILE")) << err.message();
}

TEST(Credentials, NoSourceTellsWhatEachLacked) {
  TempDir home;
  auto cfg = Load({{"HOME", home.path()}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  auto [creds, err] = cfg.Retrieve();
  ASSERT_TRUE(err);
  // One part for the opening words and one for each source in turn: environment, profile,
  // container, instance metadata. The error must gather the reasons of all four, not just that of
  // the last one tried.
  for (const char* part : {"no AWS credentials: ", "AWS_ACCESS_KEY_ID not set", "profile default: not in ",
                           "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_EC2_METADATA_DISABLED"}) {
    EXPECT_TRUE(Contains(err.message(), part)) << part << " in " << err.message();
  }
  // With no variable, no config file and metadata disabled, the region has no source either, and
  // that is an error rather than an empty name.
  EXPECT_FALSE(cfg.Region().err.ok());
}

TEST(Credentials, ContainerEndpoint) {
  TempDir home;
  // The file ends in a newline, yet the header is expected to be exactly file-token: the line end
  // must be trimmed, as it can't be part of a header value.
  std::string token_file = home.Write("token", "file-token\n");
  FakeServer server([](const SeenRequest& r) {
    if (r.Target != "/creds") return HttpResponse{404};
    return HttpResponse{200, {}, CredentialDoc("CONTAINER", core::Now() + std::chrono::hours(6))};
  });
  // With no token the Authorization header is expected to be empty. With both variables set, the
  // token file wins over the token given directly.
  struct Case {
    Vars vars;
    const char* authorization;
  } cases[] = {
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.Url() + "/creds"}}, ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.Url() + "/creds"}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token"}},
       "env-token"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.Url() + "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}},
       "file-token"},
  };
  for (const auto& c : cases) {
    Vars vars = c.vars;
    vars["HOME"] = home.path();
    vars["AWS_EC2_METADATA_DISABLED"] = "true";
    // The server is shared by the cases, so requests are counted from here. One more afterwards
    // proves a single fetch, and makes the last entry the one this case sent.
    auto before = server.Requests().size();
    auto [creds, err] = Load(vars).Retrieve();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(creds.AccessKeyId, "CONTAINER");
    EXPECT_EQ(creds.SessionToken, "tok-CONTAINER");
    EXPECT_TRUE(creds.CanExpire);
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(HeaderValue(seen.back().Headers, "Authorization"), c.authorization);
  }

  // A full URI to a host other than loopback and the container hosts is refused before any
  // request (the token would travel in clear).
  std::vector<std::string> tried;
  LoadOptions o = Options({{"HOME", home.path()}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}});
  // Records the URL and fails, so a request that should not happen is noticed without leaving the
  // machine. Instance metadata is not disabled here, so falling through to it after the refusal
  // would be recorded too.
  o.direct = [&](const HttpRequest& r) -> core::Result<HttpResponse> {
    tried.push_back(r.Url);
    return {{}, core::Error::New("refused")};
  };
  auto [cfg, lerr] = LoadDefaultConfig(o);
  auto [creds, err] = cfg.Retrieve();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.message(), "not allowed")) << err.message();
  EXPECT_TRUE(tried.empty());
}

// A metadata endpoint: version 2 unless v1_only, with one role.
struct FakeImds {
  // Makes the token request answer 403 and drops the demand for a token on the other paths.
  bool v1_only = false;
  // Any value other than 200 becomes the answer to the token request, unless v1_only has already
  // answered it.
  int token_status = 200;
  // Passed to CredentialDoc as the access key id.
  std::string expiration_id = "ROLEKEY";
  core::Time expires = core::Now() + std::chrono::hours(6);

  // The token path comes first because that request can't carry a token yet. Every later path is
  // behind the token check, so in version 2 a client that forgets the header gets 401 even for an
  // unknown path.
  HttpResponse operator()(const SeenRequest& r) const {
    if (r.Target == "/latest/api/token") {
      if (r.Method != "PUT") return {405};
      if (v1_only) return {403};
      if (token_status != 200) return {token_status};
      if (HeaderValue(r.Headers, "X-aws-ec2-metadata-token-ttl-seconds").empty()) return {400};
      return {200, {}, "TOKEN123"};
    }
    if (!v1_only && HeaderValue(r.Headers, "X-aws-ec2-metadata-token") != "TOKEN123") return {401};
    // The role name is followed by a newline. The client must trim it before building the next
    // path, which is compared exactly and would otherwise end in 404.
    if (r.Target == "/latest/meta-data/iam/security-credentials/") return {200, {}, "ks-role\n"};
    if (r.Target == "/latest/meta-data/iam/security-credentials/ks-role") return {200, {}, CredentialDoc(expiration_id, expires)};
    if (r.Target == "/latest/meta-data/placement/region") return {200, {}, "eu-north-1"};
    return {404};
  }
};

TEST(Credentials, InstanceMetadataVersion2AndFallbackTo1) {
  TempDir home;
  for (bool v1 : {false, true}) {
    FakeImds imds;
    imds.v1_only = v1;
    FakeServer server(imds);
    // The endpoint ends in a slash. Joining it carelessly would ask for a path with two slashes,
    // which matches none of the fake's targets.
    auto cfg = Load({{"HOME", home.path()}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.Url() + "/"}});
    auto [creds, err] = cfg.Retrieve();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(creds.AccessKeyId, "ROLEKEY");
    EXPECT_EQ(creds.SecretAccessKey, "sk-ROLEKEY");
    EXPECT_EQ(creds.SessionToken, "tok-ROLEKEY");
    EXPECT_EQ(cfg.Region().value, "eu-north-1");
    auto seen = server.Requests();
    // Token, role list and role document make three. Reading the region adds more, so only the
    // lower bound is fixed. The check also guards the indexing of the first entry below.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].Method, "PUT");
    EXPECT_EQ(seen[0].Target, "/latest/api/token");
    // Further token requests are skipped, as they have no token to send. The fake doesn't mind a
    // token in version 1, so its absence is checked here.
    for (size_t i = 1; i < seen.size(); i++) {
      if (seen[i].Target == "/latest/api/token") continue;
      EXPECT_EQ(HeaderValue(seen[i].Headers, "X-aws-ec2-metadata-token"), v1 ? "" : "TOKEN123") << seen[i].Target;
    }
  }
}

TEST(Credentials, InstanceMetadataFailuresAreErrors) {
  TempDir home;
  // A token request that fails otherwise than "not supported" is not retried without a token.
  FakeImds broken;
  broken.token_status = 500;
  FakeServer server(broken);
  auto [creds, err] = Load({{"HOME", home.path()}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.Url()}}).Retrieve();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.message(), "instance metadata token: status 500")) << err.message();
  // The single request is the token PUT: neither a second try nor a version 1 request for the role
  // followed it.
  EXPECT_EQ(server.Requests().size(), 1u);

  // Nothing listening: the connection error, at once.
  std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  auto [c2, err2] = Load({{"HOME", home.path()}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", url}}).Retrieve();
  ASSERT_TRUE(err2);
  EXPECT_TRUE(Contains(err2.message(), "connect")) << err2.message();
}

TEST(Credentials, RefreshedShortlyBeforeTheyExpire) {
  // The fake clock is in place before the config is loaded and, being declared first, outlives
  // everything that reads the time through it.
  core::FakeClock clock;
  core::ScopedClock scoped(clock);
  TempDir home;
  FakeImds imds;
  // Twenty minutes of life: after 14 minutes six are left and the cached credentials serve, after
  // 16 only four are left and they are read again.
  imds.expires = clock.Now() + std::chrono::minutes(20);
  FakeServer server(imds);
  auto cfg = Load({{"HOME", home.path()}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.Url()}, {"AWS_REGION", "x"}});
  // Counts the reads of the role document alone, adding each comparison as 0 or 1. Token and role
  // list requests don't disturb the number.
  auto count_role_reads = [&] {
    int n = 0;
    for (const auto& r : server.Requests()) n += r.Target == "/latest/meta-data/iam/security-credentials/ks-role";
    return n;
  };
  ASSERT_FALSE(cfg.Retrieve().err);
  ASSERT_FALSE(cfg.Retrieve().err);
  EXPECT_EQ(count_role_reads(), 1);
  clock.Advance(std::chrono::minutes(14));
  ASSERT_FALSE(cfg.Retrieve().err);
  EXPECT_EQ(count_role_reads(), 1);
  clock.Advance(std::chrono::minutes(2));  // within five minutes of the expiry
  ASSERT_FALSE(cfg.Retrieve().err);
  // The fake hands out the same expiry again, so the fresh credentials also have four minutes
  // left. They are still accepted, since they haven't expired.
  EXPECT_EQ(count_role_reads(), 2);
}

TEST(Credentials, Rfc3339) {
  // The result is in milliseconds, so that the half second below is seen as the 500 at the end of
  // 1709208000500.
  auto secs = [](const char* text) {
    auto [t, err] = ParseRfc3339(text);
    EXPECT_FALSE(err) << text;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(secs("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(secs("2024-02-29T12:00:00.5Z"), 1709208000500);
  // 14:00 at two hours east is 12:00 UTC: the offset is subtracted, giving the second of the line
  // above without its fraction.
  EXPECT_EQ(secs("2024-02-29T14:00:00+02:00"), 1709208000000);
  // Past the 64-bit nanosecond range: the end of the range, not an overflow.
  EXPECT_EQ(ParseRfc3339("9999-12-31T23:59:59.999Z").value, core::Time::max());
  EXPECT_EQ(ParseRfc3339("2262-04-12T00:00:00-01:00").value, core::Time::max());
  EXPECT_EQ(ParseRfc3339("0001-01-01T00:00:00Z").value, core::Time::min());
  // The range ends during 23:47:16, so this second still fits and must come out exactly, not
  // clamped to the end.
  EXPECT_EQ(secs("2262-04-11T23:47:15Z"), 9223372035000);
  // In turn: empty, a day February lacks, a space in place of the T, no zone, and a thirteenth
  // month.
  for (const char* bad : {"", "2024-02-30T00:00:00Z", "2024-02-29 12:00:00Z", "2024-02-29T12:00:00", "2024-13-01T00:00:00Z"}) {
    EXPECT_TRUE(ParseRfc3339(bad).err) << bad;
  }
}

TEST(ExamineEnvVars, NamesOnlyNeverValues) {
  TempDir home;
  std::string present = home.Write(".aws/credentials", "[default]\n");
  // Never created. It serves as a missing home directory in some cases and as a missing
  // credentials file in the last.
  std::string elsewhere = home.path() + "/absent";
  // The second case takes the id from the newer name and the secret from the older one, and the
  // mix counts as set. The fourth shows AWS_SHARED_CREDENTIALS_FILE going before HOME.
  struct Case {
    Vars vars;
    std::string want;
  } cases[] = {
      {{}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found"},
      {{{"AWS_ACCESS_KEY_ID", "AKIAVALUE"}, {"AWS_SECRET_KEY", "SECRETVALUE"}, {"HOME", home.path()}},
       "AWS_*_KEY set; using HOME for " + present},
      {{{"AWS_ACCESS_KEY", "AKIAVALUE"}, {"USERPROFILE", elsewhere}},
       "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; USERPROFILE is " + elsewhere + " but " +
           (std::filesystem::path(elsewhere) / ".aws" / "credentials").string() + " does not exist"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", present}, {"HOME", elsewhere}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using AWS_SHARED_CREDENTIALS_FILE = " + present},
      {{{"AWS_SHARED_CREDENTIALS_FILE", elsewhere}}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_SHARED_CREDENTIALS_FILE " + elsewhere + " does not exist"},
  };
  for (const auto& c : cases) {
    std::string got = ExamineEnvVars(MapEnv(c.vars));
    EXPECT_EQ(got, c.want);
    // Both made-up keys end in VALUE, so one search catches either of them leaking into the text.
    EXPECT_FALSE(Contains(got, "VALUE")) << got;
  }
}

}  // namespace
}  // namespace ks::aws
