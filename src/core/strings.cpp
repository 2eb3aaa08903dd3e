// Text helpers with Go's strings semantics.
#include "core/strings.h"

#include <algorithm>
#include <cstdint>

#include "core/utf8.h"

namespace ks::core {
namespace {

using utf8::DecodeRune;

// The last rune of s, with its length (an invalid trailing byte is (U+FFFD, 1)).
std::pair<int32_t, size_t> DecodeLastRune(std::string_view s) {
  // The text must not be empty, as size() - 1 would wrap; TrimSpace tests for that before each
  // call.
  size_t start = s.size() - 1;
  // A rune is at most 4 bytes: look back over up to 3 continuation bytes for its start.
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  auto [r, size] = DecodeRune(s.substr(start));
  // A rune that stops short of the end means that the last byte belongs to none. For 'a' followed
  // by a stray 0x80 the search goes back to 'a', whose size 1 does not reach 2, so the stray byte
  // alone is reported.
  if (start + size != s.size()) return {0xFFFD, 1};
  return {r, size};
}

// Go's unicode.IsSpace: the White_Space property.
bool IsSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open; otherwise start is the byte offset where the open field
  // began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = DecodeRune(s.substr(i));
    if (IsSpace(r)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per UTF-8 sequence (an invalid byte alone); nothing at all for "".
    while (!s.empty()) {
      size_t size = DecodeRune(s).second;
      out.emplace_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    return out;
  }
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    // "a,,b" yields "a", then an empty element, and leaves "b" for the line after the loop. As sep
    // is not empty here, each pass shortens s and the loop ends.
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, size] = DecodeRune(s);
    if (!IsSpace(r)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    auto [r, size] = DecodeLastRune(s);
    if (!IsSpace(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte runes lie outside this range, so UTF-8 text stays intact and keeps its
    // length.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first: for a suffix longer than s the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool HasControlByte(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // controls.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace ks::core
