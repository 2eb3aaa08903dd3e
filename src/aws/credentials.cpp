// The credential chain and its remote sources.
#include "aws/credentials.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "aws/imds.h"
#include "core/fmt.h"
#include "core/strconv.h"
#include "core/strings.h"
#include "tethra/url.h"

namespace ks::aws {
namespace {

using Json = nlohmann::json;

// A source's answer: credentials, or a reason it has none (skip to the next source), or an
// error that ends the chain.
struct Step {
  // RetrieveCredentials tests found first, then err, and takes what is left as a skip; creds has a
  // meaning only when found is true.
  bool found = false;
  Credentials creds;
  std::string skipped;
  core::Error err;
};

Step Skip(std::string why) { return Step{false, {}, std::move(why), {}}; }
Step Fail(core::Error err) { return Step{false, {}, "", std::move(err)}; }

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The JSON credential document that the container endpoint and the instance role give.
core::Result<Credentials> FromDocument(const std::string& body, const std::string& source) {
  // The false turns exceptions off: malformed text gives a discarded value, which the next line
  // tests.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {{}, core::Errorf("%s: answer is not a JSON object", source)};
  // A document without a Code passes; only a Code that is present and differs from "Success" is a
  // failure.
  if (std::string code = Str(j, "Code"); !code.empty() && code != "Success") {
    return {{}, core::Errorf("%s: %s %s", source, code, Str(j, "Message"))};
  }
  Credentials c;
  c.AccessKeyId = Str(j, "AccessKeyId");
  c.SecretAccessKey = Str(j, "SecretAccessKey");
  c.SessionToken = Str(j, "Token");
  c.Source = source;
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) return {{}, core::Errorf("%s: answer has no keys", source)};
  // An expiration that cannot be read fails the whole document, because Config::Retrieve relies on
  // CanExpire and Expires to know when to ask again.
  if (std::string exp = Str(j, "Expiration"); !exp.empty()) {
    auto [t, err] = ParseRfc3339(exp);
    if (err) return {{}, core::Errorf("%s: Expiration: %s", source, err)};
    c.CanExpire = true;
    c.Expires = t;
  }
  return {c, {}};
}

// The id and the secret fall back separately, so AWS_ACCESS_KEY_ID may pair with AWS_SECRET_KEY. A
// missing half is a skip, and the chain goes on to the profile.
Step FromEnvironment(const Env& env) {
  std::string id = env("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = env("AWS_ACCESS_KEY");
  std::string secret = env("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = env("AWS_SECRET_KEY");
  if (id.empty()) return Skip("environment: AWS_ACCESS_KEY_ID not set");
  if (secret.empty()) return Skip("environment: AWS_SECRET_ACCESS_KEY not set");
  return Step{true, Credentials{id, secret, env("AWS_SESSION_TOKEN"), "environment"}, "", {}};
}

// A profile that asks for a role or single sign-on means that principal even when it also holds
// keys, so those sources are named before the keys are looked at; credential_process comes after
// them.
Step FromProfile(const Profile& p) {
  std::string where = core::Sprintf("profile %s", p.Name);
  if (!p.Found) return Skip(core::Sprintf("%s: not in %s or %s", where, p.CredentialsFile, p.ConfigFile));
  auto unsupported = [&](const char* what) {
    return Fail(core::Errorf("%s asks for %s, which this client does not support", where, what));
  };
  static const std::pair<const char*, const char*> before_keys[] = {
      {"role_arn", "role assumption (role_arn)"},
      {"credential_source", "role assumption (credential_source)"},
      {"web_identity_token_file", "web identity (web_identity_token_file)"},
      {"sso_session", "single sign-on (sso_session)"},
      {"sso_start_url", "single sign-on (sso_start_url)"},
  };
  // The table's order decides which setting is named when a profile has several of them.
  for (const auto& [key, what] : before_keys) {
    if (!p.Get(key).empty()) return unsupported(what);
  }
  std::string id = p.Get("aws_access_key_id"), secret = p.Get("aws_secret_access_key");
  // Half a pair does not count as keys: it falls through to credential_process and then to the
  // skip.
  if (!id.empty() && !secret.empty()) {
    return Step{true, Credentials{id, secret, p.Get("aws_session_token"), where}, "", {}};
  }
  if (!p.Get("credential_process").empty()) return unsupported("credential_process");
  return Skip(where + ": no aws_access_key_id and aws_secret_access_key");
}

bool AllowedContainerHost(const std::string& host) {
  return host == "localhost" || core::HasPrefix(host, "127.") || host == "::1" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "fd00:ec2::23";
}

// Once either URI variable is set, each failure ends the chain. The environment has chosen this
// source, and going on to the instance role could quietly yield another principal. The relative
// URI wins when both are set.
Step FromContainer(const ChainSources& s) {
  std::string url;
  if (std::string rel = s.env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    url = "http://169.254.170.2" + rel;
  } else if (std::string full = s.env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    auto [u, err] = tethra::ParseURL(full);
    if (err) return Fail(core::Errorf("container credentials: %s", err));
    if ((u.scheme != "http" && u.scheme != "https") || u.Hostname().empty()) {
      return Fail(core::Errorf("container credentials: %q is not an http or https URL", full));
    }
    // The host list applies to plain HTTP only, where the authorization token and the returned
    // keys travel unencrypted; an https URL may name any host.
    if (u.scheme == "http" && !AllowedContainerHost(u.Hostname())) {
      return Fail(core::Errorf("container credentials: host %s is not allowed over plain HTTP", u.Hostname()));
    }
    url = full;
  } else {
    return Skip("container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and AWS_CONTAINER_CREDENTIALS_FULL_URI not set");
  }
  HttpRequest req;
  req.Url = url;
  req.Timeout = s.metadata_timeout;
  std::string token;
  // The file wins over the variable and is read again at each run of the chain, so a replaced
  // token is picked up. Trimming drops the final line end, which has no place in a header field.
  if (std::string file = s.env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(core::Errorf("container credentials: cannot read %s", file));
    std::ostringstream ss;
    ss << in.rdbuf();
    token = std::string(core::TrimSpace(ss.str()));
  } else {
    token = s.env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // The token is the whole field value; no scheme word is put before it.
  if (!token.empty()) req.Headers.emplace_back("Authorization", token);
  auto [resp, err] = s.direct(req);
  if (err) return Fail(core::Errorf("container credentials: %s", err));
  if (resp.Status != 200) return Fail(core::Errorf("container credentials: status %d", resp.Status));
  auto [c, derr] = FromDocument(resp.Body, "container credentials");
  if (derr) return Fail(derr);
  return Step{true, c, "", {}};
}

// The last source. It skips only when metadata is disabled; other failures end the chain, and the
// error then also lists why the earlier sources were passed over.
Step FromInstanceRole(const ChainSources& s) {
  if (core::ToLower(s.env("AWS_EC2_METADATA_DISABLED")) == "true") {
    return Skip("instance metadata: AWS_EC2_METADATA_DISABLED is true");
  }
  std::string endpoint = s.env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  Imds imds(endpoint.empty() ? kDefaultImdsEndpoint : endpoint, s.direct, s.metadata_timeout);
  auto [roles, err] = imds.Get("meta-data/iam/security-credentials/");
  if (err) return Fail(core::Errorf("no instance role: %s", err));
  // Only the first line of the listing is used, so "web\nbatch" gives "web".
  std::string role(core::TrimSpace(core::Split(core::TrimSpace(roles), "\n")[0]));
  // An empty role must stop here: the path built below would otherwise be the listing's own path
  // again.
  if (role.empty()) return Fail(core::Error::New("no instance role: the instance has no role attached"));
  auto [doc, derr] = imds.Get("meta-data/iam/security-credentials/" + role);
  if (derr) return Fail(core::Errorf("instance role %s: %s", role, derr));
  auto [c, cerr] = FromDocument(doc, "instance role " + role);
  if (cerr) return Fail(cerr);
  return Step{true, c, "", {}};
}

}  // namespace

// Tries the environment, the profile, the container endpoint and the instance role in that order;
// the first that finds credentials or fails ends the chain.
core::Result<Credentials> RetrieveCredentials(const ChainSources& s) {
  std::vector<std::string> skipped;
  // Turns a step into the chain's result, or into nullopt to go on after noting the reason. An
  // error carries the notes so far in brackets, as in "no AWS credentials: container credentials:
  // status 500 (environment: ...; profile ...)".
  auto take = [&](Step step) -> std::optional<core::Result<Credentials>> {
    if (step.found) return core::Result<Credentials>{step.creds, {}};
    if (step.err) {
      std::string before = skipped.empty() ? "" : " (" + core::Join(skipped, "; ") + ")";
      return core::Result<Credentials>{{}, core::Errorf("no AWS credentials: %s%s", step.err, before)};
    }
    skipped.push_back(step.skipped);
    return std::nullopt;
  };
  if (auto r = take(FromEnvironment(s.env))) return *r;
  if (auto r = take(FromProfile(s.profile))) return *r;
  // Placed after the profile, so keys found there or in the environment win over this variable,
  // and before the container, so the chain stops rather than use a different principal.
  if (!s.env("AWS_WEB_IDENTITY_TOKEN_FILE").empty()) {
    if (auto r = take(Fail(core::Error::New(
            "AWS_WEB_IDENTITY_TOKEN_FILE asks for web identity role assumption, which this client does not support"))))
      return *r;
  }
  if (auto r = take(FromContainer(s))) return *r;
  if (auto r = take(FromInstanceRole(s))) return *r;
  // Reached only when every source skipped, which for the last one means that metadata is
  // disabled.
  return {{}, core::Errorf("no AWS credentials: %s", core::Join(skipped, "; "))};
}

// Reads fixed positions up to the seconds, then an optional fraction, then a required zone. The
// result is in UTC.
core::Result<core::Time> ParseRfc3339(std::string_view t) {
  auto bad = [&] { return core::Result<core::Time>{{}, core::Errorf("invalid time %q", t)}; };
  // The shortest accepted form, "2024-01-02T03:04:05Z", has 20 characters, so the size test also
  // keeps the fixed indexes below within the text.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') {
    return bad();
  }
  // Gives -1 for text that is no number, which the range checks after each use reject.
  auto num = [&](size_t at, size_t n) -> int {
    auto [v, err] = core::ParseInt(t.substr(at, n));
    return err ? -1 : static_cast<int>(v);
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60) {
    return bad();
  }
  size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    long long ns = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Digits after the ninth are read but dropped, which keeps ns below one second and from
      // overflowing.
      if (i - start < 9) ns = ns * 10 + (t[i] - '0');
      i++;
    }
    if (i == start) return bad();
    // Scales a short fraction up to nanoseconds: ".25" gives 25 from two digits, and seven more
    // factors of ten make 250,000,000.
    for (size_t k = i - start; k < 9; k++) ns *= 10;
    frac = std::chrono::nanoseconds(ns);
  }
  std::chrono::minutes offset{0};
  std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    // num takes positions in t, not in zone: i is the sign, so the hours start at i + 1 and the
    // minutes at i + 4.
    int oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh < 0 || om < 0) return bad();
    // The offset is subtracted below: 12:00 at "+02:00" has an offset of 120 minutes and becomes
    // 10:00 UTC.
    offset = std::chrono::minutes(oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // The check above allows day 31 in any month; this one rejects dates such as 30 February.
  if (!ymd.ok()) return bad();
  // Years 0 to 9999 are read, but a time is kept in 64-bit nanoseconds (years 1678 to 2261): a
  // time past either end is that end, so that a far expiration stays the latest time there is.
  const std::chrono::seconds secs = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) +
                                    std::chrono::minutes(mi) + std::chrono::seconds(se) - offset;
  // The limit is one second short of what nanoseconds can hold, so adding the fraction, always
  // under a second, cannot overflow. The comparison is made in whole seconds, before the
  // conversion that could.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()) -
                          std::chrono::seconds(1);
  if (secs > kLimit) return {core::Time::max(), {}};
  if (secs < -kLimit) return {core::Time::min(), {}};
  // The fraction counts forward before 1970 too: half a second past -1 s is -0.5 s.
  const std::chrono::nanoseconds ns = std::chrono::duration_cast<std::chrono::nanoseconds>(secs) + frac;
  return {core::Time(std::chrono::duration_cast<core::Time::duration>(ns)), {}};
}

}  // namespace ks::aws
