// Byte classes and byte scanners of the digester (internal to the package). Every scanner takes
// a start pointer and an explicit length, looks only forward within them and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace ks::digest::internal {

using Pos = std::ptrdiff_t;

inline bool IsSpace(unsigned char c) { return c <= 0x20 || c == 0xA0; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsLetter(unsigned char c) { return IsLower(c) || IsUpper(c); }
inline bool IsAlnum(unsigned char c) { return IsLetter(c) || IsDigit(c); }
inline bool IsWord(unsigned char c) { return IsAlnum(c) || c == '_'; }
inline bool IsHexLetter(unsigned char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool IsHex(unsigned char c) { return IsDigit(c) || IsHexLetter(c); }
inline unsigned char Lower(unsigned char c) { return IsUpper(c) ? c + 32 : c; }

inline Pos SkipWhitespace(const char* s, Pos n) {
  Pos k = 0;
  while (k < n && IsSpace(s[k])) k++;
  return k;
}
inline Pos SkipNonwhitespace(const char* s, Pos n) {
  Pos k = 0;
  while (k < n && !IsSpace(s[k])) k++;
  return k;
}
inline Pos SkipAlphanumeric(const char* s, Pos n) {
  Pos k = 0;
  while (k < n && IsAlnum(s[k])) k++;
  return k;
}
inline Pos SkipWord(const char* s, Pos n) {
  Pos k = 0;
  while (k < n && IsWord(s[k])) k++;
  return k;
}
inline Pos SkipDigitLiteral(const char* s, Pos n) {
  Pos k = 0;
  while (k < n && IsDigit(s[k])) k++;
  return k;
}
inline Pos SkipHexLiteral(const char* s, Pos n) {
  Pos k = 0;
  while (k < n && IsHex(s[k])) k++;
  return k;
}
// The number of trailing bytes of s[0..n) that are hex digits or "?".
inline Pos SkipHexLiteralSuffix(const char* s, Pos n) {
  Pos k = 0;
  while (k < n && (IsHex(s[n - 1 - k]) || s[n - 1 - k] == '?')) k++;
  return k;
}

// True when s starts with a hex letter and, over the hex letters after it, a digit comes before
// the first byte that is not a hex digit ("ab12" yes, "abc" and "abz1" no).
bool HexLookahead(const char* s, Pos n);
// True when s starts with a UUID (8-4-4-4-12 hex digits, no hex digit right after it).
bool IsUuidAt(const char* s, Pos n);
// The length of the numeric literal at the start of s, or 0. last is the digest's last byte, or
// -1 when the digest is empty: a "." right after a value or a name starts no number.
Pos SkipNumberLiteral(const char* s, Pos n, int last);
// The length of the literal opened by the quote s[0]. An unterminated literal runs to n; a
// quote after an odd run of backslashes is escaped; with doubled, "''" stays inside; adjacent
// literals, also with the alternative quote alt (0: none), join into one.
Pos SkipStringLiteral(const char* s, Pos n, char q, char alt, bool doubled);
// True when s[0..n) equals w without regard to ASCII case.
bool EqualFold(const char* s, Pos n, std::string_view w);

// Comment tags and collected comments.
struct CommentScan {
  Pos consumed = 0;
  bool followedBySpace = false;
};
// Skips the block comment at s ("/*" first), reading its tags into tags while they are fewer than
// maxTags and, with kCollectComments, its body into collector. The comment ends at its "*/" or at n.
CommentScan SkipDashStarComment(const char* s, Pos n, std::vector<Tag>& tags, size_t maxTags, char nvSep, char tagSep,
                                SqlDigestFlags flags, std::string& collector);
// Normalises a tag name or value: plain (lower case, runs of other bytes as one "_" after the
// first written byte) or word-plus (the leading word, cut before a trailing number or hash).
std::string DigestValue(std::string_view v, bool wordPlus);

// The verb of a digest: its first word after "(" and "/*!...*/" parts, or "".
std::string GetVerb(const char* d, Pos n);

// The tables text for the recorded table names: " <tables: a, b> ", " <tables: a, ...> ".
std::string BuildTablesText(std::vector<std::string> names, Pos total);

}  // namespace ks::digest::internal
