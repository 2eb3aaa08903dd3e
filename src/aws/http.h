// One HTTP exchange as the AWS client needs it, and the seam through which it is sent.
//
// A Transport sends one request and returns the answer, whatever its status, or an error when no
// answer came (no connection, time-out, malformed answer). Every request carries its own time-out,
// which bounds the whole exchange from connecting to the last byte of the body. URLs are read by
// the network layer's parser (tethra::ParseURL).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/hook.h"
#include "tethra_http/http.h"

namespace ks::aws {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without regard to case), or "".
std::string HeaderValue(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;  // absolute: scheme://host[:port]/path[?query]
  aws::Headers Headers;  // Host comes from the URL
  std::string Body;
  core::Duration Timeout = std::chrono::seconds(10);
};

struct HttpResponse {
  int Status = 0;
  aws::Headers Headers;
  std::string Body;
};

using Transport = std::function<core::Result<HttpResponse>(const HttpRequest&)>;

// The transport of AWS service requests: the process's HTTP transport (ProcessTransport), so
// its proxy, roots, certificate checks and time-outs apply as to every other request.
extern core::Hook<core::Result<HttpResponse>(const HttpRequest&)> ServiceTransport;

// The transport of instance-metadata and container-credential requests: it always connects
// directly, never through a configured proxy (the metadata endpoints are link-local), and checks
// certificates as the process's transport does.
extern core::Hook<core::Result<HttpResponse>(const HttpRequest&)> DirectTransport;

// The most an answer body may hold, counted after the transport's decompression, as for the API's
// answers: a longer one fails the request with ErrAnswerTooLarge, read no further than just past
// the limit (so a compressed body that inflates without end costs no more than this), and one
// whose stated length (of its compressed bytes, when it came compressed) is longer fails so before
// any byte of it is read.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;
extern const core::Error ErrAnswerTooLarge;  // "answer body exceeds the limit of 64 MiB"

// Sends request through transport and reads the whole answer, at most kMaxAnswerBytes of body;
// the request's time-out bounds the exchange, redirects and body included. Errors read
// `Post "<url>": <cause>`.
core::Result<HttpResponse> RoundTripThrough(const tethra::RoundTripperPtr& transport, const HttpRequest& request);

}  // namespace ks::aws
