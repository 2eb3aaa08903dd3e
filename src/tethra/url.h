// URLs as the proxy choice, the request engine and host addresses read and write them.
//
// ParseURL reads [scheme:][//[userinfo@]host][/path][?query][#fragment]: the scheme (letters,
// then letters, digits, "+", "-", "."; lower-cased) ends at the first ":", a text without "/"
// after the scheme is opaque, the user information may hold a password (marked as present even
// when empty), the host keeps its ":port", and %-escapes are undone in the user information,
// host, path and fragment. Its errors read `parse "<text>": <reason>`, with any password in the
// text masked.
//
// Redacted() is the text to put in an error or a log line: the password, when present, becomes
// "xxxxx"; RedactText does the same on a text that may not parse at all.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ks::tethra {

struct Userinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;
  std::string String() const;  // escaped "user" or "user:password"
};

struct URL {
  std::string scheme;
  std::string opaque;
  std::optional<Userinfo> user;
  std::string host;     // host or host:port
  std::string path;     // unescaped
  std::string rawPath;  // the escaped path as written, when it differs from the default escaping
  bool omitHost = false;
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;

  std::string String() const;
  std::string Redacted() const;
  // Path and query as they stand in a request line ("/" for an empty path).
  std::string RequestURI() const;
  std::string EscapedPath() const;
  // The host without port and brackets; the port, "" when none.
  std::string Hostname() const;
  std::string Port() const;
};

core::Result<URL> ParseURL(std::string_view text);

// text with the password of any user information replaced by "xxxxx".
std::string RedactText(std::string_view text);

// Query values: key -> values in order; Encode writes them sorted by key.
using Values = std::map<std::string, std::vector<std::string>>;
std::string EncodeQuery(const Values& v);
core::Result<Values> ParseQuery(std::string_view query);

// Escaping: QueryEscape for a query component (blank as "+"), PathEscape for one path segment.
std::string QueryEscape(std::string_view s);
core::Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
core::Result<std::string> PathUnescape(std::string_view s);

}  // namespace ks::tethra
