// The rendering of one bound value as a CQL-like literal, from its bytes and its column type id,
// for the rebuilt text of an EXECUTE. Long texts and blobs are cut to about 100 characters; types
// that are not rendered get short placeholders. All integers in values are big-endian.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/cstar/response.h"

namespace ks::cstar {

// The longest Varint, or unscaled value of a Decimal, that build renders: its decimal digits
// cost time quadratic in its length, and the length is the client's choice.
inline constexpr size_t kMaxRenderedNumberBytes = 1024;

// The literal of value (absent: null or not set) of type id t; "null" for an absent value, and
// "<!type=%02x len=%d>" for a type without a rendering or a length the type does not accept (a
// Varint or Decimal longer than kMaxRenderedNumberBytes among them). A Varint's or Decimal's text
// is cut as a long text is: over 98 bytes, its first 96 and "..".
std::string build(fieldType t, std::optional<std::string_view> value);

// The text as a quoted literal: cut to 96 bytes and ".." when longer than 98 bytes, backslashes
// doubled, single quotes escaped with a backslash, between single quotes.
std::string escapeString(std::string_view text);

// A signed integer of 0 (gives 0), 1, 2, 3, 4 or 8 bytes in decimal; any other length gives
// decodeBigint with fallback, else the empty text.
std::string decodeInteger(std::string_view b, bool fallback);

// A big-endian two's-complement integer of any length, exactly, in decimal ("0" for no bytes), in
// time quadratic in the length (callers bound it).
std::string decodeBigint(std::string_view b);

// A CQL decimal (a signed 32-bit scale, then the unscaled value as a varint), at least 4 bytes.
std::string decodeDecimal(std::string_view b);

// The civil date (proleptic Gregorian) of a day count from 1970-01-01, for any 64-bit count
// whose year fits 64 bits.
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civilFromDays(int64_t days);

}  // namespace ks::cstar
