// Reads from the instance metadata service.
#include "aws/imds.h"

#include "core/fmt.h"
#include "core/strings.h"

namespace ks::aws {

Imds::Imds(std::string endpoint, Transport transport, core::Duration timeout)
    : endpoint_(std::move(endpoint)), transport_(std::move(transport)), timeout_(timeout) {
  while (core::HasSuffix(endpoint_, "/")) endpoint_.pop_back();
}

core::Result<HttpResponse> Imds::Send(std::string method, const std::string& path, Headers headers) {
  HttpRequest req;
  req.Method = std::move(method);
  req.Url = endpoint_ + "/latest/" + path;
  req.Headers = std::move(headers);
  req.Timeout = timeout_;
  return transport_(req);
}

// Reads once, and a second time only when GetOnce has set retry_. The flag and the token are
// cleared first so that the second pass asks for a new token; its result is returned whatever it
// is, so one call makes at most two reads.
core::Result<std::string> Imds::Get(const std::string& path) {
  auto [body, err] = GetOnce(path);
  if (err && retry_) {
    retry_ = false;
    token_.clear();  // the session token expired: get a new one and read again
    return GetOnce(path);
  }
  return {body, err};
}

core::Result<std::string> Imds::GetOnce(const std::string& path) {
  retry_ = false;
  if (!v1_ && token_.empty()) {
    auto [resp, err] = Send("PUT", "api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
    if (err) return {{}, core::Errorf("instance metadata token: %s", err)};
    if (resp.Status == 403 || resp.Status == 404 || resp.Status == 405) {
      // This sticks for the object's life: later reads skip the token request and send no token
      // header.
      v1_ = true;
    } else if (resp.Status != 200 || resp.Body.empty()) {
      return {{}, core::Errorf("instance metadata token: status %d", resp.Status)};
    } else {
      token_ = std::string(core::TrimSpace(resp.Body));
    }
  }
  Headers headers;
  if (!token_.empty()) headers.emplace_back("X-aws-ec2-metadata-token", token_);
  auto [resp, err] = Send("GET", path, std::move(headers));
  if (err) return {{}, core::Errorf("instance metadata %s: %s", path, err)};
  // A 401 is worth a retry only if a token was sent, since a fresh one may be accepted; a plain
  // read would just get the same answer.
  if (resp.Status == 401 && !token_.empty()) retry_ = true;
  if (resp.Status != 200) return {{}, core::Errorf("instance metadata %s: status %d", path, resp.Status)};
  return {resp.Body, {}};
}

}  // namespace ks::aws
