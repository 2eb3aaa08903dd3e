/*
 * Turns address text into bytes and back, and matches addresses against networks. Text with a
 * colon goes to the IPv6 parser, other text to the IPv4 one, and both results pass through the IP
 * factories, which settle the stored form. Because mapped addresses shrink to 4 bytes there,
 * comparison and network matching need no special case for them. Networks are masked once when
 * parsed, and matching relies on that.
 */
#include "tethra/ip.h"

#include <cstdio>

namespace ks::tethra {

namespace {

bool IsMapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes four numbers with single dots between them and nothing after. A failure can leave the
// first bytes of out already written, so callers use out only on success.
bool Parse4(std::string_view s, uint8_t out[4]) {
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    int v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + (s[pos] - '0');
      // The limit of three digits also stops long runs of zeros, which the value test would let
      // through.
      if (++pos - start > 3 || v > 255) return false;
    }
    if (pos == start) return false;
    if (pos - start > 1 && s[start] == '0') return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return pos == s.size();
}

// Writes groups from the front of out and notes where "::" stood; the gap is opened at the end,
// when the number of missing bytes is known.
bool Parse6(std::string_view s, std::array<uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // index in out where "::" stood
  int i = 0;          // bytes written
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) return true;
  }
  while (i < 16) {
    size_t start = pos;
    int v = 0;
    while (pos < s.size() && HexValue(s[pos]) >= 0) {
      v = v * 16 + HexValue(s[pos]);
      if (++pos - start > 4) return false;
    }
    if (pos == start) return false;
    if (pos < s.size() && s[pos] == '.') {
      // A dotted IPv4 tail takes the last 4 bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      uint8_t v4[4];
      if (!Parse4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) out[i++] = v4[k];
      pos = s.size();
      break;
    }
    out[i++] = static_cast<uint8_t>(v >> 8);
    out[i++] = static_cast<uint8_t>(v);
    if (pos == s.size()) break;
    if (s[pos] != ':') return false;
    ++pos;
    if (pos == s.size()) return false;  // trailing single colon
    if (s[pos] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      ++pos;
      if (pos == s.size()) break;
    }
  }
  if (pos != s.size()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // Moves the bytes written after "::" to the end, last byte first because source and target may
    // overlap. For "1::2", i is 4, ellipsis 2 and n 12: bytes 2 and 3 go to 14 and 15, then 2 to
    // 13 are zeroed.
    for (int k = i - 1; k >= ellipsis; --k) out[k + n] = out[k];
    for (int k = ellipsis; k < ellipsis + n; ++k) out[k] = 0;
  } else if (ellipsis >= 0 && ellipsis != 16) {
    // "::" must stand for at least one group.
    return false;
  }
  return true;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.b_[0] = a;
  ip.b_[1] = b;
  ip.b_[2] = c;
  ip.b_[3] = d;
  ip.len_ = 4;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& bytes) {
  if (IsMapped(bytes)) return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  IP ip;
  ip.b_ = bytes;
  ip.len_ = 16;
  return ip;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  char buf[64];
  if (len_ == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b_[0], b_[1], b_[2], b_[3]);
    return buf;
  }
  // RFC 5952: the longest run of two or more zero groups becomes "::" (the first of equal runs).
  int best = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (b_[2 * g] == 0 && b_[2 * g + 1] == 0) {
      int e = g;
      while (e < 8 && b_[2 * e] == 0 && b_[2 * e + 1] == 0) ++e;
      // The strict comparison keeps the first of equally long runs.
      if (e - g > bestLen) best = g, bestLen = e - g;
      g = e;
    } else {
      ++g;
    }
  }
  // A lone zero group is written as "0".
  if (bestLen < 2) best = -1;
  std::string s;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      s += "::";
      // The loop's own increment adds the last step. In 2001:db8:0:0:0:0:0:1 the run starts at 2
      // with length 5, so g goes to 6 and then 7, giving "2001:db8::1".
      g += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", (b_[2 * g] << 8) | b_[2 * g + 1]);
    s += buf;
  }
  return s;
}

IP ParseIP(std::string_view s) {
  uint8_t v4[4];
  if (s.find(':') == std::string_view::npos) {
    if (!Parse4(s, v4)) return IP();
    return IP::V4(v4[0], v4[1], v4[2], v4[3]);
  }
  std::array<uint8_t, 16> b;
  if (!Parse6(s, b)) return IP();
  return IP::V6(b);
}

// Addresses of the other size never match, and neither does an empty address or network. With bits
// at 0, each address of the same size matches.
bool IPNet::Contains(const IP& a) const {
  if (!a.valid() || a.size() != ip.size()) return false;
  for (int i = 0; i < ip.size(); ++i) {
    // The prefix bits left for byte i. A /12 gives 12, 4, -4 and -12, hence the masks 0xff, 0xf0,
    // 0 and 0.
    int keep = bits - 8 * i;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    // Only the address is masked here, so the network's host bits must already be zero, as
    // ParseCIDR leaves them.
    if ((a.data()[i] & mask) != ip.data()[i]) return false;
  }
  return true;
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(bits); }

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  IP ip = ParseIP(s.substr(0, slash));
  std::string_view digits = s.substr(slash + 1);
  // Three digits at most keep bits below 1000, so the sum cannot overflow before the range check.
  if (!ip.valid() || digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // An IPv4 network written in the IPv6 form keeps the IPv6 prefix length.
  bool v4text = s.substr(0, slash).find(':') == std::string_view::npos;
  if (ip.is4() && !v4text) {
    if (bits > 128 || bits < 96) return std::nullopt;
    bits -= 96;
  }
  if (bits > ip.size() * 8) return std::nullopt;
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < ip.size(); ++i) {
    int keep = bits - 8 * i;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    b[i] = ip.data()[i] & mask;
  }
  IPNet net;
  net.ip = ip.is4() ? IP::V4(b[0], b[1], b[2], b[3]) : IP::V6(b);
  net.bits = bits;
  return net;
}

}  // namespace ks::tethra
