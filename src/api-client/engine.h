// The request engine of the service's API and of the gateway: one makeRequest that composes the
// URL, sets the header fields, sends gzip-compressed JSON bodies, bounds each request by the HTTP
// client's time-out, refuses redirects, makes a status above 299 an error while still returning
// the answer, decodes the answer into the caller's destination, and reads every answer body to
// its end. A body that fails to arrive whole after the head (the connection closed or reset, a
// cut chunk or stated length, the time-out or the cancel signal while it is read) is the
// request's error, decoded or not: only a clean end before any byte is an empty body.
//
// The engine keeps everything of a request inside the call: one Engine is shared by every thread
// that talks to the service. Its settings are written only before those threads start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "core/error.h"
#include "core/fmt.h"
#include "tethra_http/http.h"

namespace ks::apiclient {

// The answer of one request as every operation returns it: absent when no answer arrived, present
// beside the error when the status is above 299 or the answer did not decode. The body has been
// read to its end and closed by the time the caller sees it.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  tethra::Header Header;
  int64_t ContentLength = -1;  // -1: not stated
  tethra::RequestPtr Request;  // the request the answer belongs to
};
using Response = std::shared_ptr<ApiResponse>;

// What an operation without a decoded result returns.
struct Reply {
  Response resp;
  core::Error err;
};
// What an operation with a decoded result returns: the result is filled as far as the answer
// went, also beside an error.
template <class T>
struct Answer {
  T value{};
  Response resp;
  core::Error err;
};

// The warning sink of unexpected payloads.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(std::string_view format, const std::vector<core::Arg>& args) = 0;
};
// The logging facility's WARN lines.
std::shared_ptr<Logger> LogWarnings();

// A request body sent without JSON encoding. Every stream of this program is marked for gzip.
struct Stream {
  std::unique_ptr<tethra::Reader> source;
  std::string contentType;
  bool gzipIt = true;
};

// The compact JSON text of an encoding, as a stream of "application/json" marked for gzip; the
// encoding's error instead when it failed.
core::Result<std::shared_ptr<Stream>> streamJson(core::Result<std::string> encoded);

// The body of a request: none, a value to encode as JSON, or a stream.
class Body {
 public:
  Body() = default;
  template <class T>
  static Body JSON(const T& v) {
    Body b;
    b.encode_ = [v] { return EncodeJSON(v); };
    return b;
  }
  // An encoding made by the caller (a value of any JSON form).
  static Body Encoded(std::function<core::Result<std::string>()> encode) {
    Body b;
    b.encode_ = std::move(encode);
    return b;
  }
  static Body Of(Stream s) {
    Body b;
    b.stream_ = std::make_shared<Stream>(std::move(s));
    return b;
  }

 private:
  friend class Engine;
  std::function<core::Result<std::string>()> encode_;
  std::shared_ptr<Stream> stream_;
};

// Where an answer's JSON goes: decodes the text, which holds one value (white space around it).
using Destination = std::function<core::Error(std::string_view text)>;
template <class T>
Destination Into(T& out) {
  return [&out](std::string_view text) { return DecodeJSON(text, out); };
}

// "" for an absent or empty map, else "?" and the pairs in ascending key order, each side escaped
// as a query component.
std::string buildQueryString(const StringMap* query);

// The redirect policy of an engine: always the error "<name> does not follow HTTP redirects".
tethra::RedirectPolicy doNotFollowRedirects(const std::string& name);

class Engine {
 public:
  // The fixed parts that tell the API's engine from the gateway's.
  struct Profile {
    const std::string* baseURL;  // read afresh at every request
    std::string version;         // "v2", "v1"
    bool countBytes;             // the status error names the bytes sent
  };

  Engine(Profile profile, tethra::Client http) : profile_(std::move(profile)), http(std::move(http)) {}

  // One request; see the file comment. method is "GET", "HEAD", "POST", "PUT" or "DELETE"; path
  // begins with "/" and may carry its own "?query"; query adds parameters (null for none).
  Reply makeRequest(const std::string& method, const std::string& path, const StringMap* query, const Body& body,
                    const Destination& dest) const;

 private:
  Profile profile_;

 public:
  tethra::Client http;
  std::map<std::string, std::string> Headers;
  bool gzipEnabled = true;
  int compressionLevel = -1;
  bool readOnly = false;
  std::shared_ptr<Logger> Log;
};

// The most an answer body may hold, counted after the transport's decompression and as read from
// the connection (framing and compressed bytes); a longer one fails the request with
// ErrAnswerTooLarge, read no further than just past the limit (so a compressed body that inflates
// without end, or sends without end what inflates to nothing, costs no more than this), and one
// whose stated length (of its compressed bytes, when it came compressed) is longer fails so before
// any byte of it is read (its connection is closed, not read to its end).
inline constexpr int64_t kMaxAnswerBytes = int64_t{64} << 20;
extern const core::Error ErrAnswerTooLarge;  // "answer body exceeds the limit of 64 MiB"

// Gzip (RFC 1952) of the bytes at the level (-1: the compressor's default).
core::Result<std::string> Gzip(std::string_view bytes, int level);

}  // namespace ks::apiclient
