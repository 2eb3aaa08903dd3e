// Loading the AWS configuration and resolving region, credentials and endpoints.
#include "aws/config.h"

#include <mutex>

#include "aws/credentials.h"
#include "aws/imds.h"
#include "core/clock.h"
#include "core/fmt.h"
#include "core/strings.h"

namespace ks::aws {

// Shared by all copies of a Config. The options and the profile are not written after loading and
// are read without the lock; mu covers the two cached values, which the const methods fill in.
struct Config::State {
  LoadOptions options;
  Profile profile;
  std::mutex mu;
  std::string region;  // guarded by mu once loaded
  std::optional<Credentials> creds;
};

core::Result<Config> LoadDefaultConfig(LoadOptions options) {
  // The defaults go in first because LoadProfile already reads through env.
  if (!options.env) options.env = ProcessEnv;
  if (!options.transport) options.transport = [](const HttpRequest& r) { return ServiceTransport(r); };
  if (!options.direct) options.direct = [](const HttpRequest& r) { return DirectTransport(r); };
  auto [profile, err] = LoadProfile(options.env);
  if (err) return {{}, err};
  Config c;
  c.s_ = std::make_shared<Config::State>();
  c.s_->options = std::move(options);
  c.s_->profile = std::move(profile);
  // The caller's options were moved into the state above, so the environment must be read from
  // there.
  const Env& env = c.s_->options.env;
  c.s_->region = env("AWS_REGION");
  if (c.s_->region.empty()) c.s_->region = env("AWS_DEFAULT_REGION");
  if (c.s_->region.empty()) c.s_->region = c.s_->profile.Get("region");
  return {c, {}};
}

// The lock is held during the metadata request, so threads that arrive together wait for one
// answer and then find it cached. A failure is not cached: the next call asks again.
core::Result<std::string> Config::Region() const {
  std::lock_guard lock(s_->mu);
  if (!s_->region.empty()) return {s_->region, {}};
  const Env& env = s_->options.env;
  // Only the word "true", in any case, turns the metadata service off; a value such as "1" does
  // not.
  if (core::ToLower(env("AWS_EC2_METADATA_DISABLED")) != "true") {
    std::string endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    Imds imds(endpoint.empty() ? kDefaultImdsEndpoint : endpoint, s_->options.direct, s_->options.metadata_timeout);
    auto [body, err] = imds.Get("meta-data/placement/region");
    std::string region(core::TrimSpace(body));
    if (!err && !region.empty()) {
      s_->region = region;
      return {region, {}};
    }
    return {{}, core::Errorf("no AWS region: set AWS_REGION or the profile's region (%s)", err ? err.message() : "empty answer")};
  }
  return {{}, core::Error::New("no AWS region: set AWS_REGION or the profile's region")};
}

core::Result<Credentials> Config::Retrieve() const {
  std::lock_guard lock(s_->mu);
  // Credentials that expire at 12:00 are handed out until 11:55. After that the chain runs under
  // the lock, once for all waiting threads; if it fails, its error is returned and nothing is
  // stored, so the next call tries again.
  if (s_->creds && (!s_->creds->CanExpire || core::Now() < s_->creds->Expires - std::chrono::minutes(5))) {
    return {*s_->creds, {}};
  }
  ChainSources sources{s_->options.env, s_->profile, s_->options.direct, s_->options.metadata_timeout};
  auto [creds, err] = RetrieveCredentials(sources);
  if (err) return {{}, err};
  s_->creds = creds;
  return {creds, {}};
}

// Must not hold mu: Region() locks it, and a std::mutex cannot be locked twice by one thread.
core::Result<std::string> Config::Endpoint(const std::string& service_id, const std::string& prefix) const {
  std::string var = "AWS_ENDPOINT_URL_" + core::ToUpper(service_id);
  // For example, the id "Secrets Manager" reads AWS_ENDPOINT_URL_SECRETS_MANAGER.
  for (char& c : var) {
    if (c == ' ' || c == '-') c = '_';
  }
  const Env& env = s_->options.env;
  if (std::string url = env(var); !url.empty()) return {url, {}};
  if (std::string url = env("AWS_ENDPOINT_URL"); !url.empty()) return {url, {}};
  auto [region, err] = Region();
  if (err) return {{}, err};
  std::string suffix = core::HasPrefix(region, "cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return {core::Sprintf("https://%s.%s.%s", prefix, region, suffix), {}};
}

const Transport& Config::transport() const { return s_->options.transport; }
core::Duration Config::timeout() const { return s_->options.timeout; }
const Profile& Config::profile() const { return s_->profile; }

}  // namespace ks::aws
