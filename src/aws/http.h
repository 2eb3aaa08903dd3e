// One HTTP exchange as the AWS client needs it, and the seam through which it is sent.
//
// A Transport sends one request and returns the answer, whatever its status, or an error when no
// answer came (no connection, time-out, malformed answer). Every request carries its own time-out,
// which bounds the whole exchange from connecting to the last byte of the body.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/hook.h"

namespace ks::aws {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without regard to case), or "".
std::string HeaderValue(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;  // absolute: scheme://host[:port]/path[?query]
  aws::Headers Headers;  // Host is added by the transport when absent
  std::string Body;
  core::Duration Timeout = std::chrono::seconds(10);
};

struct HttpResponse {
  int Status = 0;
  aws::Headers Headers;
  std::string Body;
};

using Transport = std::function<core::Result<HttpResponse>(const HttpRequest&)>;

// The parts of an absolute URL. Port is the explicit port or the scheme's default; Authority is
// host[:port] as written (the Host header's value); Target is path and query, "/" at least.
struct Url {
  std::string Scheme;
  std::string Host;  // without the brackets of an IPv6 address
  int Port = 0;
  std::string Authority;
  std::string Path;
  std::string Query;
  std::string Target() const { return Query.empty() ? Path : Path + "?" + Query; }
};
core::Result<Url> ParseUrl(std::string_view text);

// The transport of AWS service requests. Until the process's HTTP transport plugs in here at
// start-up, it is PlainHttpRoundTrip.
extern core::Hook<core::Result<HttpResponse>(const HttpRequest&)> ServiceTransport;

// The transport of instance-metadata and container-credential requests: it always connects
// directly, never through a configured proxy (the metadata endpoints are link-local).
extern core::Hook<core::Result<HttpResponse>(const HttpRequest&)> DirectTransport;

// The stand-in transport: HTTP/1.1 over plain TCP, one connection per request, no proxy, no TLS
// (an https URL fails). The process's transport replaces it for service requests.
core::Result<HttpResponse> PlainHttpRoundTrip(const HttpRequest& request);

}  // namespace ks::aws
