// A signed client of one AWS service, speaking the JSON 1.1 or the Query protocol.
//
// Errors read "operation error SERVICE: OPERATION, " followed by what failed: the credential or
// region error, the transport's error, or "StatusCode: N, api error CODE: "MESSAGE"" from the
// service's error answer, its words masked, cut and quoted (aws/shown.h). They never carry
// request headers, credentials or signatures, so they may be logged as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "aws/config.h"

namespace ks::aws {

struct Service {
  std::string Id;              // "SSM", "RDS": the endpoint variable's suffix and the error's name
  std::string EndpointPrefix;  // "ssm", "rds"
  std::string SigningName;     // "ssm", "rds"
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  Client(Config config, Service service) : config_(std::move(config)), service_(std::move(service)) {}

  // POST of a JSON document with X-Amz-Target "<target_prefix>.<operation>"; the answer's JSON
  // text on success.
  core::Result<std::string> CallJson(const std::string& target_prefix, const std::string& operation,
                                     const std::string& body) const;

  // POST of the form Action=<operation>&Version=<version>&<params>; the answer's XML on success.
  core::Result<std::string> CallQuery(const std::string& operation, const std::string& version,
                                      const QueryParams& params) const;

  const Config& config() const { return config_; }

 private:
  core::Result<HttpResponse> Send(const std::string& operation, HttpRequest request) const;
  core::Error Fail(const std::string& operation, const core::Error& err) const;

  Config config_;
  Service service_;
};

}  // namespace ks::aws
