// The JSON writer of the wire records: compact text, fields in the order they are written, and the
// escaping the service's own encoder uses: "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, control characters other than \n \r \t as \u00XX, and every byte that
// is not part of valid UTF-8 as \ufffd. Numbers are written from their own type, so a 64-bit
// unsigned value never passes through a double.
//
// A value that JSON cannot hold (a NaN or an infinity) makes the whole encoding fail: err() then
// holds "json: unsupported value: NaN" (or +Inf, -Inf) and the text must not be sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ks::apiclient {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next member of the object being written.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // Decimal digits inside a JSON string ("0" for 0).
  JsonWriter& QuotedUint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // The shortest decimal form that reads back to the same value: plain digits from 1e-6 up to
  // below 1e21, the exponent form outside ("1e-7", "1e+21").
  JsonWriter& Float(double v);
  // The standard base64 of the bytes (padded with "="), as one JSON string.
  JsonWriter& Bytes(std::string_view bytes);
  // A value that is already JSON text, written unchanged.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  const core::Error& err() const { return err_; }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open object or array: no member written yet
  bool afterKey_ = false;
  core::Error err_;
};

// The standard base64 encoding (RFC 4648, padded) and its inverse; Base64Decode fails on any
// character outside the alphabet and on a length that is not a multiple of four.
std::string Base64Encode(std::string_view bytes);
core::Result<std::string> Base64Decode(std::string_view text);

}  // namespace ks::apiclient
