// Go's compact duration text (time.Duration.String) and its parser (time.ParseDuration).
#include "core/duration.h"

#include <cstdint>

namespace ks::core {
namespace {

// Writes the fraction of v / 10^prec in front of `w` (".12345"), without trailing zeros and
// without the point when the fraction is zero; returns v / 10^prec.
uint64_t FmtFrac(char* buf, int* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void FmtInt(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The time package's own quoting in its errors: printable ASCII as is (with \" and \\), every
// byte of anything else as \xNN. It differs from strconv.Quote for non-ASCII text.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // The whole rune when the bytes form one, a single byte otherwise.
      size_t width = 1;
      if (c >= 0xC2 && c <= 0xF4) {
        size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        bool ok = i + need <= s.size();
        for (size_t j = 1; ok && j < need; j++) {
          unsigned char b = static_cast<unsigned char>(s[i + j]);
          unsigned char lo = 0x80, hi = 0xBF;
          if (j == 1 && c == 0xE0) lo = 0xA0;
          if (j == 1 && c == 0xED) hi = 0x9F;
          if (j == 1 && c == 0xF0) lo = 0x90;
          if (j == 1 && c == 0xF4) hi = 0x8F;
          ok = b >= lo && b <= hi;
        }
        if (ok) width = need;
      }
      for (size_t j = 0; j < width; j++) {
        unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    i++;
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) { return Error::New("time: invalid duration " + TimeQuote(orig)); }

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, &w, u, prec);
    FmtInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, &w, u, 9);
    FmtInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, &w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {Duration(0), {}};
  if (s.empty()) return {Duration(0), Invalid(orig)};
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return {Duration(0), Invalid(orig)};
    // The integer part; more than 2^63 is an overflow.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); i++) {
      if (v > kMaxMagnitude / 10) return {Duration(0), Invalid(orig)};
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return {Duration(0), Invalid(orig)};
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond 63 bits of precision are read and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); j++) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return {Duration(0), Invalid(orig)};
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) k++;
    if (k == 0) return {Duration(0), Error::New("time: missing unit in duration " + TimeQuote(orig))};
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") {  // µs (U+00B5), μs (U+03BC)
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000;
    } else if (u == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (u == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return {Duration(0),
              Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig))};
    }
    if (v > kMaxMagnitude / unit) return {Duration(0), Invalid(orig)};
    v *= unit;
    if (f > 0) {
      // Computed in double as Go does, which is exact to the nanosecond for hours.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return {Duration(0), Invalid(orig)};
    }
    d += v;
    if (d > kMaxMagnitude) return {Duration(0), Invalid(orig)};
  }
  if (neg) return {Duration(static_cast<int64_t>(0 - d)), {}};
  if (d > kMaxMagnitude - 1) return {Duration(0), Invalid(orig)};
  return {Duration(static_cast<int64_t>(d)), {}};
}

}  // namespace ks::core
