// Signature Version 4: signs a request with the caller's credentials for one region and service.
//
// Sign adds X-Amz-Date (and X-Amz-Security-Token when the credentials carry a session token)
// and then the Authorization header computed over every header the request carries at that
// point, so headers added after signing (Content-Length, Connection) are not signed. The
// intermediate forms are exposed for checking against known signatures.
#pragma once

#include <string>
#include <string_view>

#include "aws/http.h"
#include "core/clock.h"

namespace ks::aws {

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Source;       // where they came from, for diagnostics ("environment", a file, ...)
  bool CanExpire = false;
  core::Time Expires{};     // meaningful when CanExpire
};

// The signing time in its two forms: 20150830T123600Z and 20150830.
std::string AmzDate(core::Time t);

// The canonical request; *signed_headers receives the signed-header list ("host;x-amz-date").
std::string CanonicalRequest(const HttpRequest& request, std::string* signed_headers);

// The string to sign for a canonical request made at amz_date (AmzDate form) in the given scope.
std::string StringToSign(std::string_view amz_date, std::string_view region, std::string_view service,
                         std::string_view canonical_request);

// The derived signing key (raw bytes) of the HMAC-SHA256 chain.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

// Percent-encoding with the RFC 3986 unreserved characters kept (and '/' when keep_slash), upper
// case hex digits: the form of canonical paths, queries and Query-protocol bodies.
std::string UriEncode(std::string_view s, bool keep_slash = false);

// Hex of SHA-256, and raw HMAC-SHA256.
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

void Sign(HttpRequest& request, const Credentials& creds, std::string_view region, std::string_view service,
          core::Time t);

}  // namespace ks::aws
