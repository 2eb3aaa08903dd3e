// The JSON writer and base64.
#include "api-client/json.h"

#include <cmath>

#include "core/strconv.h"

namespace ks::apiclient {

namespace {

// Builds JSON text by appending to one string, and converts bytes to and from base64. Each value
// method first calls BeforeValue, which decides from the stack of open containers and the
// after-key flag whether a comma is due; the Begin and End calls push and pop that stack. Nesting
// is the caller's duty: each Begin needs its End, and each object member its Key. Keys and strings
// share one escaping path, and an unsupported number is remembered in err_ while writing goes on.
const char kHex[] = "0123456789abcdef";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong forms, surrogates
// and code points above U+10FFFF are not valid). *cp receives the code point.
size_t Utf8Seq(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t c, min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms and those above 0xF4 only code points
  // past U+10FFFF, so none of them matches a branch.
  if (b >= 0xC2 && b <= 0xDF) n = 2, c = b & 0x1F, min = 0x80;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, c = b & 0x0F, min = 0x800;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, c = b & 0x07, min = 0x10000;
  else return 0;
  // Must come before the loop: a sequence cut off by the end of the text counts as invalid instead
  // of being read past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto x = static_cast<unsigned char>(s[i + k]);
    if ((x & 0xC0) != 0x80) return 0;
    c = (c << 6) | (x & 0x3F);
  }
  // min catches overlong forms: E0 9F BF has the right shape but decodes to 0x7FF, below 0x800. ED
  // A0 80 gives 0xD800, a surrogate.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

void AppendU(std::string& out, uint32_t v) {
  out += "\\u";
  // Takes four hex digits from the highest down, so 0x2028 gives 2, 0, 2, 8. Values must fit in 16
  // bits; higher bits would be dropped.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendU(out, b); break;
        default:
          if (b < 0x20) AppendU(out, b);
          else out += static_cast<char>(b);
      }
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Seq(s, i, &cp);
    if (n == 0) {
      // Only one byte is consumed, so scanning resumes at the very next byte: E2 82 followed by
      // "A" gives two replacements and then "A".
      out += "\\ufffd";
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

}  // namespace

void JsonWriter::BeforeValue() {
  // The comma, if one was due, went out before the key, so the value after it adds none.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // An empty stack means a top-level value, which has no separator.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Needs an open container. The parent's flag was already cleared when this one began, so the
  // next sibling gets its comma.
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += core::FormatInt(v);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += core::FormatUint(v);
  return *this;
}
JsonWriter& JsonWriter::QuotedUint(uint64_t v) {
  BeforeValue();
  out_ += '"';
  out_ += core::FormatUint(v);
  out_ += '"';
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::Float(double v) {
  BeforeValue();
  if (std::isnan(v) || std::isinf(v)) {
    // The first error is kept. The "0" written next keeps the text well formed, so only err()
    // reveals the failure.
    if (!err_) err_ = core::Error::New("json: unsupported value: " + core::FormatFloat(v));
    out_ += '0';
    return *this;
  }
  double a = std::fabs(v);
  // Zero is tested apart because it is below 1e-6 and would otherwise take the exponent form.
  char fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? 'e' : 'f';
  std::string t = core::FormatFloat(v, fmt, -1, 64);
  // The exponent form with a single-digit negative exponent drops its leading zero: 1e-07 -> 1e-7.
  size_t n = t.size();
  // For "1e-07" n is 5, so positions 1 to 3 hold "e-0" and the zero at 3 goes. "1e-10" has a "1"
  // there and stays as it is.
  if (fmt == 'e' && n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
  out_ += t;
  return *this;
}
JsonWriter& JsonWriter::Bytes(std::string_view bytes) {
  BeforeValue();
  out_ += '"';
  out_ += Base64Encode(bytes);
  out_ += '"';
  return *this;
}
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Each char goes through uint8_t first; where char is signed, a byte such as 0xFF would
    // otherwise spread its sign over the higher bits.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. One byte "M" (0x4D) gives the indexes 19 and 16, hence
    // "TQ==".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

core::Result<std::string> Base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  core::Result<std::string> r;
  // Checked first so that the loop can read in[i + 3] for every group.
  if (in.size() % 4 != 0) {
    r.err = core::Error::New("illegal base64 data at input byte " + std::to_string(in.size() / 4 * 4));
    return r;
  }
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = in[i + k];
      bool last = i + 4 == in.size();
      // Padding counts only in the last group, in its fourth place, or in its third when the
      // fourth is "=" too. In "TQ=A" the "=" falls through to value() and fails.
      if (c == '=' && last && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        v[k] = 0;
        pad++;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad > 0) {
        // Groups decoded before the bad character stay in r.value, so callers must look at err
        // first.
        r.err = core::Error::New("illegal base64 data at input byte " + std::to_string(i + k));
        return r;
      }
    }
    uint32_t x = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    r.value += char(x >> 16);
    if (pad < 2) r.value += char((x >> 8) & 0xFF);
    if (pad < 1) r.value += char(x & 0xFF);
  }
  return r;
}

}  // namespace ks::apiclient
