// The AWS configuration a client is made from: region, credentials, endpoints and transports,
// found the standard way.
//
// Region: AWS_REGION, else AWS_DEFAULT_REGION, else the profile's region, else the instance
// metadata service's placement/region (asked at the first request that needs it).
// Endpoint of a service: AWS_ENDPOINT_URL_<SERVICE> (the service id in upper case, blanks as
// "_"), else AWS_ENDPOINT_URL, else https://<prefix>.<region>.amazonaws.com (".com.cn" in the
// China regions).
// Credentials: the chain of credentials.h, run at the first request and again when the
// credentials it gave are within five minutes of expiring.
//
// A Config is made by LoadDefaultConfig (a default-constructed one is empty and must not be used).
// It is cheap to copy; copies share the cached region and credentials and may be used from
// several threads.
#pragma once

#include <memory>
#include <string>

#include "aws/http.h"
#include "aws/profile.h"
#include "aws/sigv4.h"

namespace ks::aws {

struct LoadOptions {
  Env env;                    // default: the process environment
  Transport transport;        // service requests; default: ServiceTransport
  Transport direct;           // instance metadata and container credentials; default: DirectTransport
  core::Duration timeout = std::chrono::seconds(10);          // each service request
  core::Duration metadata_timeout = std::chrono::seconds(2);  // each metadata request
};

class Config {
 public:
  core::Result<std::string> Region() const;
  core::Result<Credentials> Retrieve() const;
  core::Result<std::string> Endpoint(const std::string& service_id, const std::string& prefix) const;

  const Transport& transport() const;
  core::Duration timeout() const;
  const Profile& profile() const;

  struct State;

 private:
  friend core::Result<Config> LoadDefaultConfig(LoadOptions options);
  std::shared_ptr<State> s_;
};

// Reads the environment and the shared files. Fails only when they cannot be used: a profile
// named by the environment that neither file has, a file that exists but cannot be read.
core::Result<Config> LoadDefaultConfig(LoadOptions options = {});

}  // namespace ks::aws
