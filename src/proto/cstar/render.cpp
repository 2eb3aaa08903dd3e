/*
 * Turns the raw bytes of a bound value into short literal text. build picks a form by type id,
 * checks the length that form needs, and falls through to a placeholder when the length does not
 * fit. Numbers of odd lengths go through decodeBigint, which splits off the sign and leaves the
 * digits to MagnitudeDecimal; dates and timestamps share civilFromDays. The functions keep no
 * state between calls, and the bound on number length is applied in build, so a direct caller of
 * decodeBigint or decodeDecimal must bound its input itself.
 */
#include "proto/cstar/render.h"

#include <array>
#include <cstring>
#include <vector>

#include "core/fmt.h"
#include "tethra/ip.h"

namespace ks::cstar {

namespace {

const char kHex[] = "0123456789abcdef";

uint8_t At(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// Holds at most 8 bytes: with more, the first ones are shifted out of v. No bytes give 0.
uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

std::string Hex(std::string_view b) {
  std::string out;
  out.reserve(2 * b.size());
  for (char c : b) {
    out += kHex[static_cast<uint8_t>(c) >> 4];
    out += kHex[static_cast<uint8_t>(c) & 0xf];
  }
  return out;
}

std::string Placeholder(fieldType t, size_t n) { return core::Sprintf("<!type=%02x len=%d>", t, n); }

// Unsigned magnitude (big-endian bytes) in decimal, by repeated division by 10^9 of 32-bit limbs.
std::string MagnitudeDecimal(std::string_view mag) {
  std::vector<uint32_t> limbs;  // most significant first
  // A length that is not a multiple of 4 puts its extra bytes in a short first limb, so that the
  // rest divide evenly: 01 00 00 00 00 becomes the limbs 1 and 0.
  size_t first = mag.size() % 4;
  if (first) limbs.push_back(static_cast<uint32_t>(BigEndian(mag.substr(0, first))));
  for (size_t i = first; i < mag.size(); i += 4) limbs.push_back(static_cast<uint32_t>(BigEndian(mag.substr(i, 4))));
  std::vector<uint32_t> chunks;  // base 10^9 digits, least significant first
  size_t lead = 0;
  while (lead < limbs.size() && limbs[lead] == 0) lead++;
  // Each pass divides the whole number by 10^9 and keeps the remainder as the next nine digits.
  // For the limbs 1 and 0 (2^32) the first pass leaves 4 and the remainder 294967296, the second
  // leaves nothing and the remainder 4, which gives 4294967296. As rem stays below 10^9, each
  // quotient fits 32 bits.
  while (lead < limbs.size()) {
    uint64_t rem = 0;
    for (size_t i = lead; i < limbs.size(); i++) {
      uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    chunks.push_back(static_cast<uint32_t>(rem));
    while (lead < limbs.size() && limbs[lead] == 0) lead++;
  }
  if (chunks.empty()) return "0";
  std::string out = std::to_string(chunks.back());
  for (size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    // Every chunk but the top one stands for nine digits, so its leading zeros must be put back:
    // the chunks 5 and 1 are 1000000005, not 15.
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

// RFC 3339 in UTC of a time given as seconds and nanoseconds (0..999999999) since 1970.
std::string Rfc3339(int64_t secs, int64_t nanos) {
  int64_t days = secs / 86400, sod = secs % 86400;
  // Division rounds towards zero, so a time before 1970 leaves a negative second of day. For secs
  // -1, days goes from 0 to -1 and sod from -1 to 86399, which is 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    days--;
  }
  CivilDate d = civilFromDays(days);
  std::string out = core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, sod / 3600, sod / 60 % 60, sod % 60);
  if (nanos) {
    // Trailing zeros are dropped, so 120000000 is written as .12; nanos is not 0 here, so the loop
    // stops at a digit.
    std::string frac = core::Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace

CivilDate civilFromDays(int64_t z) {
  // Days to civil on 400-year eras, in 64-bit arithmetic throughout.
  z += 719468;
  // The offset makes a negative z round down to its own era: z = -1 gives -146097 / 146097 = -1,
  // where plain division would give 0 and a negative doe.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  // Years are counted from 1 March here, which puts the leap day last, so January and February (mp
  // 10 and 11) belong to the next civil year. Day count 0 has yoe 369, doy 306 and mp 10, hence 1
  // January 1970.
  const int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string escapeString(std::string_view text) {
  const bool cut = text.size() > 98;
  // The cut comes before the escaping, so the limit counts source bytes and an escape is never
  // split; the result can be longer than the limit where many characters are escaped.
  if (cut) text = text.substr(0, 96);
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  if (cut) out += "..";
  return out + "'";
}

std::string_view significantBytes(std::string_view b) {
  size_t i = 0;
  // The last byte always stays, and a sign byte stays when the next byte would read with the other
  // sign: 00 00 80 becomes 00 80 (128), while FF FF 80 becomes 80 (-128).
  for (; b.size() - i > 1; i++) {
    const bool signBit = At(b, i + 1) & 0x80;
    if (At(b, i) != (signBit ? 0xff : 0x00)) break;
  }
  return b.substr(i);
}

std::string decodeBigint(std::string_view b) {
  b = significantBytes(b);
  if (b.empty()) return "0";
  if (!(At(b, 0) & 0x80)) return MagnitudeDecimal(b);
  // Negative: the magnitude is the two's complement of the bytes.
  std::string mag(b);
  // Inverts the bytes and adds one from the last byte up; the carry goes on only while a byte
  // wraps to 0. FF 00 becomes 01 00, so the text is -256.
  bool carry = true;
  for (size_t i = mag.size(); i-- > 0;) {
    uint8_t v = static_cast<uint8_t>(~static_cast<uint8_t>(mag[i]));
    if (carry) {
      v++;
      carry = v == 0;
    }
    mag[i] = static_cast<char>(v);
  }
  return "-" + MagnitudeDecimal(mag);
}

std::string decodeInteger(std::string_view b, bool fallback) {
  switch (b.size()) {
    case 0: return "0";
    case 1: return std::to_string(static_cast<int8_t>(At(b, 0)));
    case 2: return std::to_string(static_cast<int16_t>(BigEndian(b)));
    case 3: {
      int32_t v = static_cast<int32_t>(BigEndian(b));
      // No 3-byte integer type exists to extend the sign, so it is done by hand: FF FF FE is
      // 16777214, less 16777216 gives -2.
      if (v & 0x800000) v -= 0x1000000;
      return std::to_string(v);
    }
    case 4: return std::to_string(static_cast<int32_t>(BigEndian(b)));
    case 8: return std::to_string(static_cast<int64_t>(BigEndian(b)));
    default: return fallback ? decodeBigint(b) : std::string();
  }
}

std::string decodeDecimal(std::string_view b) {
  if (b.size() <= 4) return "0";
  const int32_t scale = static_cast<int32_t>(BigEndian(b.substr(0, 4)));
  std::string unscaled = decodeBigint(b.substr(4));
  if (scale == 0) return unscaled;
  // Widened before the negation, because the lowest 32-bit scale has no positive 32-bit
  // counterpart.
  if (scale < 0) return unscaled + "E" + std::to_string(-static_cast<int64_t>(scale));
  const bool neg = unscaled[0] == '-';
  std::string d = neg ? unscaled.substr(1) : unscaled;
  const size_t s = static_cast<size_t>(scale);
  std::string sign = neg ? "-" : "";
  // The point is placed by the digits without the sign. Unscaled 12345 gives 123.45 at scale 2,
  // 0.12345 at scale 5 and 12345E-7 at scale 7, where no zeros are filled in.
  if (d.size() > s) return sign + d.substr(0, d.size() - s) + "." + d.substr(d.size() - s);
  if (d.size() == s) return sign + "0." + d;
  return unscaled + "E-" + std::to_string(scale);
}

namespace {

// A decimal's text cut as texts are (over 98 bytes: its first 96 and ".."), so that a rendered
// value stays near 100 characters: its scale can lengthen the digits of its unscaled value.
std::string CutNumber(std::string text) {
  if (text.size() > 98) text.replace(96, std::string::npos, "..");
  return text;
}

}  // namespace

std::string build(fieldType t, std::optional<std::string_view> value) {
  if (!value) return "null";
  std::string_view b = *value;
  const size_t n = b.size();
  switch (t) {
    case 0x0000:
      return core::Sprintf("<!custom len=%d>", n);
    case 0x0001: case 0x000A: case 0x000D:
      return escapeString(b);
    case 0x0002: case 0x0005: case 0x0009: case 0x0012: case 0x0013: case 0x0014:
      if (n <= 4 || n == 8) return decodeInteger(b, false);
      break;
    case 0x0003:
      if (n == 0) return "''";
      if (n <= 49) return "0x" + Hex(b);
      return "0x" + Hex(b.substr(0, 48)) + "..";
    case 0x0004:
      if (n == 1) return At(b, 0) ? "true" : "false";
      break;
    case 0x0006:
      // The length test runs first, since substr throws when b has fewer than 4 bytes. A value of
      // exactly 4 bytes has a scale only and gives 0.
      if (n >= 4 && significantBytes(b.substr(4)).size() <= kMaxRenderedNumberBytes)
        return CutNumber(decodeDecimal(b));
      break;
    case 0x0007:
      if (n == 8) {
        // The bytes become a host integer first, so copying its bits gives the right double on
        // either byte order.
        uint64_t bits = BigEndian(b);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return core::Sprintf("%g", v);
      }
      break;
    case 0x0008:
      if (n == 4) {
        uint32_t bits = static_cast<uint32_t>(BigEndian(b));
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return core::Sprintf("%g", v);
      }
      break;
    case 0x000B:
      if (n == 8) {
        const int64_t ms = static_cast<int64_t>(BigEndian(b));
        // As in Rfc3339, the remainder must not be negative: ms -1 becomes secs -1 and rem 999.
        int64_t secs = ms / 1000, rem = ms % 1000;
        if (rem < 0) {
          rem += 1000;
          secs--;
        }
        return "'" + Rfc3339(secs, rem * 1000000) + "'";
      }
      break;
    case 0x000C: case 0x000F:
      if (n == 16) {
        std::string h = Hex(b);
        return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
      }
      break;
    case 0x000E:
      if (const std::string_view v = significantBytes(b); v.size() <= kMaxRenderedNumberBytes) return decodeInteger(v, true);
      break;
    case 0x0010:
      if (n == 4) return "'" + tethra::IP::V4(At(b, 0), At(b, 1), At(b, 2), At(b, 3)).String() + "'";
      if (n == 16) {
        std::array<uint8_t, 16> a;
        std::memcpy(a.data(), b.data(), 16);
        return "'" + tethra::IP::V6(a).String() + "'";
      }
      break;
    case 0x0011:
      if (n == 0) return "0";
      if (n == 4) {
        // The stored count is unsigned with 1970-01-01 in the middle, at 2^31: 80 00 00 00 gives
        // day 0, and 7F FF FF FF gives 1969-12-31.
        const int64_t days = static_cast<int64_t>(BigEndian(b)) - (int64_t{1} << 31);
        CivilDate d = civilFromDays(days);
        return core::Sprintf("'%04d-%02d-%02d'", d.year, d.month, d.day);
      }
      break;
    case 0x0020: return "list<!>";
    case 0x0021: return "map<!,!>";
    case 0x0022: return "set<!>";
    case 0x0030: return "udt<!>";
    case 0x0031: return "tuple<!>";
    default: break;
  }
  return Placeholder(t, n);
}

}  // namespace ks::cstar
