// The rendering of one bound value as a CQL-like literal, from its bytes and its column type id,
// for the rebuilt text of an EXECUTE. Long texts and blobs are cut to about 100 characters; types
// that are not rendered get short placeholders. All integers in values are big-endian.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/cstar/response.h"

namespace ks::cstar {

// The most bytes of a Varint's value, or of a Decimal's unscaled value, that build renders, not
// counting the leading bytes that only repeat the sign: their digits always fit a rendered value
// whole (2^319 has 97), and they cost time quadratic in their length, which is the client's
// choice.
inline constexpr size_t kMaxRenderedNumberBytes = 40;

// The literal of value (absent: null or not set) of type id t; "null" for an absent value, and
// "<!type=%02x len=%d>" for a type without a rendering or a length the type does not accept (a
// Varint or Decimal whose value needs more than kMaxRenderedNumberBytes among them, with the
// length of the whole value). A Decimal's text is cut as a long text is: over 98 bytes, its first
// 96 and "..".
std::string build(fieldType t, std::optional<std::string_view> value);

// The text as a quoted literal: cut to 96 bytes and ".." when longer than 98 bytes, backslashes
// doubled, single quotes escaped with a backslash, between single quotes.
std::string escapeString(std::string_view text);

// A signed integer of 0 (gives 0), 1, 2, 3, 4 or 8 bytes in decimal; any other length gives
// decodeBigint with fallback, else the empty text.
std::string decodeInteger(std::string_view b, bool fallback);

// A big-endian two's-complement integer of any length, exactly, in decimal ("0" for no bytes), in
// time quadratic in the length of its significantBytes (callers bound it).
std::string decodeBigint(std::string_view b);

// The bytes of a two's-complement integer without the leading ones that only repeat its sign
// (a 00 before a byte below 80, an FF before one of 80 or more): the same value, at most as long.
std::string_view significantBytes(std::string_view b);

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
