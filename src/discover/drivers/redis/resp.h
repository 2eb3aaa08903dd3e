// The Redis wire protocol (RESP, version 2) as the Redis probe speaks it: commands written as
// arrays of bulk strings, and a bounded reader of replies.
//
// The reader holds no more than one reply's bytes: a line (status, error, integer, or a length)
// is at most kMaxLine bytes before its CRLF, a bulk string at most kMaxBulk bytes, arrays nest at
// most kMaxDepth deep and hold at most kMaxElements elements at all levels together, and one reply
// with all its elements takes at most kMaxReply bytes on the wire. A reply beyond any bound is an
// error of the reader, found before anything is allocated for it; no count read from the wire
// reserves memory. The probe looks only at a reply's kind and text, so an array's elements are
// read and checked but not kept: only their number is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace ks::discover::redis {

inline constexpr size_t kMaxLine = 64 * 1024;
inline constexpr size_t kMaxBulk = 1024 * 1024;
inline constexpr size_t kMaxReply = 2 * 1024 * 1024;
inline constexpr int kMaxDepth = 8;
inline constexpr size_t kMaxElements = 1024;

struct Reply {
  enum Kind : char { kStatus = '+', kError = '-', kInteger = ':', kBulk = '$', kArray = '*' };
  Kind kind = kStatus;
  bool nil = false;      // a nil bulk string or array
  std::string text;      // status, error message, or bulk string
  int64_t integer = 0;
  size_t elements = 0;  // of an array: how many it held (not kept)
};

// The command as RESP writes it: "*<n>\r\n" and "$<len>\r\n<arg>\r\n" for each argument.
std::string EncodeCommand(const std::vector<std::string>& args);

// Reads up to n bytes into buf: at least one, or an error (the end of the stream is an error too).
using ByteSource = std::function<core::Result<size_t>(char* buf, size_t n)>;

class ReplyReader {
 public:
  explicit ReplyReader(ByteSource source) : source_(std::move(source)) {}

  // The next reply. An error reply of the server is a reply of kind kError, not an error here.
  // Errors: the source's own (passed on as they come), or a malformed or oversized reply, whose
  // text starts with "redis: ". After an error the reader is not to be used again.
  core::Result<Reply> Read();

 private:
  core::Error ReadValue(Reply& out, int depth);
  core::Error ReadLine(std::string& line);
  core::Error Fill(size_t want);
  core::Error Take(size_t n);

  ByteSource source_;
  std::string buf_;
  size_t pos_ = 0;
  size_t used_ = 0;      // wire bytes of the reply being read
  size_t elements_ = 0;  // elements of the reply being read, at all levels
};

}  // namespace ks::discover::redis
