// The byte scanners of the digester.
#include "core/digest/scan.h"

#include <algorithm>
#include <cstring>

namespace ks::digest::internal {

// Letters alone are not enough: "abc1" passes, while "abc" at the end of the text does not.
bool HexLookahead(const char* s, Pos n) {
  if (n == 0 || !IsHexLetter(s[0])) return false;
  Pos k = 1;
  while (k < n && IsHexLetter(s[k])) k++;
  return k < n && IsDigit(s[k]);
}

bool IsUuidAt(const char* s, Pos n) {
  // The groups' 32 digits and four hyphens make 36 bytes, so this one check covers the reads
  // below.
  if (n < 36) return false;
  static constexpr int kGroups[5] = {8, 4, 4, 4, 12};
  Pos p = 0;
  for (int g = 0; g < 5; g++) {
    for (int k = 0; k < kGroups[g]; k++, p++)
      if (!IsHex(s[p])) return false;
    if (g < 4) {
      if (s[p] != '-') return false;
      p++;
    }
  }
  return n == 36 || !IsHex(s[36]);
}

// Returns the literal's length, or 0 when there is none or a word byte follows directly: "12ab"
// gives 0. A negative last means that no preceding byte is known.
Pos SkipNumberLiteral(const char* s, Pos n, int last) {
  Pos k = (n > 0 && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (k < n && s[k] == '0' && k + 1 < n && (s[k + 1] == 'x' || s[k + 1] == 'b')) {
    Pos e = k + 2;
    while (e < n && IsHex(s[e])) e++;
    return (e < n && IsWord(s[e])) ? 0 : e;
  }
  bool digit = false;
  while (k < n && IsDigit(s[k])) k++, digit = true;
  if (k < n && s[k] == '.') {
    // After a word byte or "?", a leading dot belongs to what precedes it, so the ".1" of "t.1" is
    // no number.
    if (k == 0 && last >= 0 && (last == '?' || IsWord(static_cast<unsigned char>(last)))) return 0;
    k++;
  }
  while (k < n && IsDigit(s[k])) k++, digit = true;
  if (!digit) return 0;
  if (k >= n) return k;
  if (s[k] == 'e' || s[k] == 'E') {
    k++;
    if (k < n && (s[k] == '-' || s[k] == '+')) k++;
    while (k < n && IsDigit(s[k])) k++;
    return (k < n && IsWord(s[k])) ? 0 : k;
  }
  return IsWord(s[k]) ? 0 : k;
}

// Expects the opening quote at s[0] and returns the length up to the closing one, or n if it is
// missing. Literals separated by nothing but whitespace count as one: 'a' 'b' gives 7.
Pos SkipStringLiteral(const char* s, Pos n, char q, char alt, bool doubled) {
  Pos p = 1;
  while (p < n - 1) {
    const void* hit = std::memchr(s + p, q, static_cast<size_t>(n - p));
    if (hit == nullptr) return n;
    Pos x = static_cast<const char*>(hit) - s;
    if (doubled && q == '\'' && x + 1 < n && s[x + 1] == q) {
      p = x + 2;
      continue;
    }
    if (s[x - 1] == '\\') {
      Pos b = 0;
      while (x - 1 - b >= 0 && s[x - 1 - b] == '\\') b++;
      // An odd run of backslashes escapes the quote; in an even run they escape each other and the
      // quote closes.
      if (b % 2 == 1) {
        p = x + 1;
        continue;
      }
    }
    Pos e = x + 1;
    Pos k = e + SkipWhitespace(s + e, n - e);
    if (k >= n) return e;
    if (s[k] == q) {
      p = k + 1;
      continue;
    }
    if (alt != 0 && s[k] == alt) {
      // After the swap q is again the quote that closes the current piece, so kinds may alternate
      // repeatedly.
      std::swap(q, alt);
      p = k + 1;
      continue;
    }
    return e;
  }
  return n;
}

bool EqualFold(const char* s, Pos n, std::string_view w) {
  if (n != static_cast<Pos>(w.size())) return false;
  for (Pos k = 0; k < n; k++)
    if (Lower(s[k]) != Lower(w[k])) return false;
  return true;
}

std::string GetVerb(const char* d, Pos n) {
  Pos p = 0;
  while (p < n) {
    if (p + 3 <= n && d[p] == '/' && d[p + 1] == '*' && d[p + 2] == '!') {
      std::string_view rest(d + p + 2, n - p - 2);
      size_t x = rest.find("*/");
      if (x == std::string_view::npos) return "";
      // x counts from the "!", two bytes after p, and the last 2 steps over the closing mark.
      p += 2 + x + 2;
      continue;
    }
    if (IsSpace(d[p])) {
      p += SkipWhitespace(d + p, n - p);
      continue;
    }
    if (d[p] == '(') {
      p++;
      continue;
    }
    Pos q = p;
    while (q < n && (IsLower(d[q]) || (q > p && d[q] == '_'))) q++;
    if (q == p) return "";
    if (q < n && static_cast<unsigned char>(d[q]) > 0x7E) return "";
    return std::string(d + p, q - p);
  }
  return "";
}

// Names "b", "...", "a" give " <tables: a, b, ...> ": the marker goes last wherever it sorts.
std::string BuildTablesText(std::vector<std::string> names, Pos total) {
  std::sort(names.begin(), names.end());
  std::string t;
  if (total > 0) t.reserve(total + 2 * names.size() + 10);
  t = " <tables: ";
  bool subquery = false;
  for (const std::string& name : names) {
    if (name == "...") {
      subquery = true;
      continue;
    }
    t += name;
    t += ", ";
  }
  if (subquery) {
    t += "...> ";
  } else if (t.size() > 10) {
    // Overwrites the last comma and keeps the blank after it.
    t[t.size() - 2] = '>';
  } else {
    // With no names the colon at index 8 is replaced, giving " <tables> ".
    t[8] = '>';
  }
  return t;
}

}  // namespace ks::digest::internal
