// The statement digester: turns the text of one SQL or CQL statement into its digest, a
// normalised text in which literals, comments and other variable parts are replaced, so that
// statements that differ only in their values share one digest. Beside the digest a call reports
// the statement's verb, the name/value tags of its block comments and, on request, the comment
// bodies.
//
// A digest is made in place: it occupies the front of the caller's buffer, which is overwritten
// (the bytes after the digest are left as the pass left them). A caller that needs the statement
// as it came copies it first. No call fails: any byte sequence yields a digest, and a digest is
// never longer than its statement.
//
// The package settings below apply to every call; they are read without a lock and are to be set,
// if at all, before the first digest (ignoredTags excepted: it has a lock of its own). Calls on
// different buffers may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ks::digest {

// The option bits every digest call carries. Bits without a name here have no effect.
using SqlDigestFlags = uint32_t;

inline constexpr SqlDigestFlags kMysql = 0x2;        // backquotes, "#" comments, "/*!" comments, N'', _cs''
inline constexpr SqlDigestFlags kPgsql = 0x4;        // E'', $$ literals, "$" parameters, array[...]
inline constexpr SqlDigestFlags kCstar = 0x8;        // CQL: "//" comments, UUIDs, words ending in null
inline constexpr SqlDigestFlags kAnsiQuotes = 0x10;  // double quotes enclose identifiers
inline constexpr SqlDigestFlags kStripSelectColumns = 0x20;
inline constexpr SqlDigestFlags kStripSelectColumnsOnTruncate = 0x40;  // also the table list
inline constexpr SqlDigestFlags kStripUpdateColumns = 0x80;
inline constexpr SqlDigestFlags kStripUpdateColumnsOnTruncate = 0x100;
inline constexpr SqlDigestFlags kStripInsertColumns = 0x200;  // the digest ends at the lists
inline constexpr SqlDigestFlags kTagNamesWordPlus = 0x400;
inline constexpr SqlDigestFlags kTagValuesWordPlus = 0x800;
inline constexpr SqlDigestFlags kCollectComments = 0x1000;
inline constexpr SqlDigestFlags kNoLengthLimits = 0x2000;     // maxQueryLen and maxDigestLen off
inline constexpr SqlDigestFlags kTruncateMultiStmt = 0x4000;  // ends at the first ";", as ";..."
inline constexpr SqlDigestFlags kStripSelectTablesAlways = 0x8000;
inline constexpr SqlDigestFlags kStripSelectTablesOnTruncate = 0x10000;  // printed only
inline constexpr SqlDigestFlags kStripWhereConditionsAlways = 0x20000;
inline constexpr SqlDigestFlags kStripWhereConditionsOnTruncate = 0x40000;

// The names of the set bits joined by " | " in a fixed order; the bits 0x1, 0x400, 0x800, 0x1000,
// 0x2000, 0x20000 and 0x40000 are never printed. 0x4006 gives "mysql | pgsql | truncate_multi_stmt".
std::string String(SqlDigestFlags flags);

// One tag of a statement's block comments: «/* app=web */» gives Name "app", Value "web", both
// normalised (lower case, other bytes folded to "_").
struct Tag {
  std::string Name;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// A command-line option value holding the two tag delimiters: the name/value separator and the
// tag separator.
class DelimitersFlag {
 public:
  DelimitersFlag() = default;
  std::string String() const { return value_; }
  // Stores value left-aligned in two bytes, padded with spaces ("" gives two spaces). A value
  // longer than two bytes fails with "too many delimiters provided" and keeps the stored one.
  core::Error Set(std::string_view value);

 private:
  std::string value_ = "= ";
};

// A compiled regular expression (RE2 syntax) for the optional strip expressions. Matching runs in
// time linear in the text (no backtracking).
class Regexp {
 public:
  static core::Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern);
  ~Regexp();
  // True when the expression matches anywhere in text.
  bool Match(std::string_view text) const;
  // The leftmost match in text (a part of it; possibly empty), or nullopt when there is none.
  std::optional<std::string_view> Find(std::string_view text) const;
  // The leftmost match lying within text[from..to), as offsets into text, or nullopt. The bytes of
  // text around the range are the match's context: "^", "$" and "\b" see the ends of text, not
  // of the range.
  std::optional<std::pair<size_t, size_t>> FindWithin(std::string_view text, size_t from, size_t to) const;
  // The most bytes one match can span, or -1 when the expression repeats without bound (*, + or
  // {n,}) or may span more than 256 bytes.
  int64_t Reach() const;
  // Whether a match may depend on the bytes beside it or on an end of its text: the expression
  // holds "^", "$", "\A", "\z", "\b" or "\B" (judged on its text, so also where escaped).
  bool SeesAround() const;
  // Whether some match lies within text[from..to) (as FindWithin, without finding where).
  bool MatchesWithin(std::string_view text, size_t from, size_t to) const;
  // For an expression without a bound on its reach: the literals (of at least 2 bytes of ASCII,
  // as expressions that match them without regard to case) that a match must hold, in some and-or
  // combination, so that a text in which too few of them occur has no match. Empty when it needs
  // none that can be told so, and for the others.
  const std::vector<std::shared_ptr<const Regexp>>& Literals() const;
  // Whether a text in which exactly the literals of these indices occur may hold a match. False
  // is certain; true when Literals is empty.
  bool MayMatch(const std::vector<int>& present) const;
  // For an expression without a bound on its reach: the length k of the tail that MatchesNearEnd
  // looks at, or -1 when it cannot. MatchesNearEnd tells whether a match ends in the last k bytes
  // of text (or at its end), reading back from the end only as far as one could still start.
  int64_t NearEnd() const;
  bool MatchesNearEnd(std::string_view text) const;
  // Whether no match depends on the bytes after it or on the end of its text: the expression has
  // no "$" or "\z", and "\b" or "\B" at most at its start, before a letter or digit.
  bool EndBlind() const;

 private:
  struct Impl;
  explicit Regexp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Tag names dropped from every digest's tags. Safe to change while digests run.
class TagNameSet {
 public:
  void Add(std::string name);
  void Clear();
  bool Contains(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};

// --- package settings ----------------------------------------------------------------------------

// Only the first maxQueryLen bytes of a statement are digested (a word that starts before the
// limit is read to its end, up to 63 bytes further); a longer statement is marked truncated.
extern int64_t maxQueryLen;  // 2147483583
// A positive value cuts longer digests to it and marks them truncated; -1 at start (off).
extern int64_t maxDigestLen;
// The tag delimiters when a call gives none of exactly two bytes.
extern std::string defaultDelimiters;  // "= "
// When a statement contains one of these (the first that does), containsFlags join its flags.
extern std::vector<std::string> containsPatterns;
extern SqlDigestFlags containsFlags;
// A word or quoted-identifier part that starts with one of these keeps the prefix (as written
// here) and has the rest of its word replaced by "?".
extern std::vector<std::string> identifierPrefixes;
// The digest of an outermost statement ends right after the first of these markers it holds.
extern std::vector<std::string> digestCutMarkers;
extern TagNameSet ignoredTags;
// With the matching strip switch off, a present expression still strips the list when it
// matches: the insert expression is tried at each INSERT rule on the whole buffer up to the scan
// limit, as the digest has rewritten it so far; the others on the digest written so far (of the
// whole call, or of the subquery or chained statement being digested) when a statement or the
// digest ends. A call searches only near what changed since it last asked (memo.h). An
// expression that repeats without bound (*, + or {n,}, Regexp::Reach) may match anywhere before
// what changed: its searches read at most 4 n + 1 MiB + min(n, 64 KiB)² bytes in a call on n bytes
// (exact for every statement up to 64 KiB), and past that it keeps the last answer it gave for
// the rest of the call. The smallest statement that gets there: an INSERT of 65,554 bytes with a
// "(" at every byte after its table and an insert expression whose literals occur but that never
// matches; a text of statements needs some 33,000 of them after one that brings the literals. A
// call that spends the whole budget takes seconds of CPU: 15.5 s at 64 KiB and 39 s at 64 MiB for
// an INSERT ... SELECT of "(" with "(?s)into.*\?" (docs/architecture.md, BM_DigestBudget).
extern std::shared_ptr<const Regexp> stripInsertRegexp;
extern std::shared_ptr<const Regexp> stripSelectRegexp;
extern std::shared_ptr<const Regexp> stripTablesRegexp;
extern std::shared_ptr<const Regexp> stripUpdateRegexp;
extern std::shared_ptr<const Regexp> stripWhereCondRegexp;

// --- digesting -----------------------------------------------------------------------------------

struct DigestResult {
  // The front of the caller's buffer; valid while the buffer is.
  std::string_view digest;
  std::string verb;  // the first word ("select"), or "" when the digest has none
  std::vector<Tag> tags;
  // The collected bodies of block comments as one «/* a b */», with kCollectComments; else "".
  std::string comments;
  bool truncated = false;  // the statement was cut at maxQueryLen or the digest at maxDigestLen
};

// Digests query in place. delimiters, when exactly two bytes, are the tag delimiters (name/value
// separator, tag separator); otherwise defaultDelimiters apply. The result keeps the first
// maxTags tags, and the scan reads no tags after them: a caller that holds on to the tags bounds
// them so (a tag of four bytes in the statement, "a=b ", takes some 64 in memory).
DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters = {},
                    size_t maxTags = SIZE_MAX);

namespace cstar {
// The CQL variant: Digest with kCstar added to the flags.
DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters = {},
                          size_t maxTags = SIZE_MAX);
}  // namespace cstar

}  // namespace ks::digest
