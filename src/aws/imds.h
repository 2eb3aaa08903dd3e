// The instance metadata service: version 2 (a session token from PUT /latest/api/token sent with
// every read), falling back to version 1 (plain reads) when the token request is answered 403,
// 404 or 405. Any other failure of the token request (no connection, time-out, another status)
// is the read's error, so an absent service costs one time-out, not two.
#pragma once

#include <string>

#include "aws/http.h"

namespace ks::aws {

constexpr const char* kDefaultImdsEndpoint = "http://169.254.169.254";

class Imds {
 public:
  Imds(std::string endpoint, Transport transport, core::Duration timeout);

  // The body of GET /latest/<path> (path without the leading slash), or an error that names the
  // path and the status.
  core::Result<std::string> Get(const std::string& path);

 private:
  core::Result<std::string> GetOnce(const std::string& path);
  core::Result<HttpResponse> Send(std::string method, const std::string& path, Headers headers);

  std::string endpoint_;
  Transport transport_;
  core::Duration timeout_;
  bool v1_ = false;
  std::string token_;
  bool retry_ = false;
};

}  // namespace ks::aws
