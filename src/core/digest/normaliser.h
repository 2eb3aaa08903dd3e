// The normaliser of the digester (internal to the package): the state of one digest call and
// its rules. The read position i walks the statement; the digest is written at the write
// position j, which stays at or behind i while scanning goes on (the few rules that write ahead
// of i end the scan), so writing never overwrites bytes not yet read. Subqueries are digested by
// a nested normaliser on the rest of the buffer, at most kMaxNesting deep; the statements of a
// ";"-chain are digested one after another by Digest's loop.
//
// Its rules live in three files: normaliser.cpp (set-up, scanning, tokens, end), lists.cpp
// (groups, IN and VALUES lists, arrays, subqueries, repeated groups) and strip.cpp (the keyword
// state, the INSERT rules, closing a statement and the tables text).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/memo.h"
#include "core/digest/scan.h"

namespace ks::digest::internal {

// Tests set this to match every text a rule asks about in full, as the rules say, without the
// memo: the digests must be the same.
inline bool matchInFull = false;

// Subqueries nested deeper than this are digested as plain text: "(select" there is a group.
inline constexpr int kMaxNesting = 64;
// The number of the latest group ends that the folding of repeated groups tries (lists.cpp).
inline constexpr Pos kFoldWindow = 16;

// What the normalisers of one Digest call share: the tags and collected comments (appended in the
// order the scan meets them, whichever normaliser meets them), what is known about where the strip
// expressions match, and the positions where the contains patterns were last found.
class Call {
 public:
  Call(char* base, Pos n);
  size_t maxTags = SIZE_MAX;  // the most tags the call keeps
  std::string comments;
  std::vector<Tag> tags;
  const char* base() const { return base_; }
  // Whether re matches the buffer's bytes [from, to). The normalisers tell every change to the
  // buffer (Written, Copied) before they ask or hand the buffer on.
  bool Matches(const Regexp* re, Pos from, Pos to);
  bool Remembers() const { return !memos_.empty(); }
  void Written(Pos p, Pos q) {
    for (MatchMemo& m : memos_) m.Written(p, q);
  }
  void Copied(Pos src, Pos dst, Pos n, Pos forget) {
    for (MatchMemo& m : memos_) m.Copied(src, dst, n, forget);
  }
  // Nothing more will be asked about the bytes [p, q): what is known there is dropped.
  void Forget(Pos p, Pos q) {
    for (MatchMemo& m : memos_) m.Forget(p, q);
  }
  // Whether some contains pattern occurs in at[0..n), a part of the call's buffer. Each pattern is
  // searched for once per call: the parts asked about start no earlier than the ones before them
  // (a nested or chained normaliser starts where its parent read), and the bytes from kFresh past
  // a part's start on are the statement's own bytes, never written before the scan reaches them.
  bool ContainsPattern(const char* at, Pos n);

 private:
  static constexpr Pos kFresh = 6;  // a subquery's "select", rewritten in lower case
  char* base_;
  Pos end_;
  Pos askedFrom_ = 0;            // the latest part's start
  std::vector<Pos> searchedFrom_;  // per pattern: where its last search started (-1: never)
  std::vector<Pos> found_;         // per pattern: the first occurrence there or after (end_: none)
  std::vector<MatchMemo> memos_;   // one per expression asked about
};

struct Outcome {
  Pos len = 0;
  Pos consumed = 0;
  bool closedByParen = false;
  bool stop = false;
  bool truncated = false;
  std::string verb;
};

class Normaliser {
 public:
  Normaliser(char* buf, Pos n, SqlDigestFlags flags, bool inner, int nesting, char nvSep, char tagSep, Call& call);

  // Scans until the end of the statement. Returns true when an outermost statement ended at a
  // ";" under kTruncateMultiStmt with text after it: the caller digests that text (ChainRest)
  // and then calls Finish with whether its digest was empty.
  bool Scan();
  Pos ChainRest() const { return chainFrom_; }
  Outcome Finish(bool restNonEmpty = false);

  // The scan limit and the cut (the limit and the 63 bytes a word may run past it) of a text of n
  // bytes.
  static void ScanLimits(Pos n, SqlDigestFlags flags, Pos& lim, Pos& cut);
  // Whether the chain link buf[0..n) holds only blanks before a ";" that chains on: then a
  // normaliser would make it no digest, tags or comments of its own, and this sets, as one would,
  // its flags (with containsFlags joined), the start of the rest (as ChainRest) and its cut (as
  // cutLength).
  static bool EmptyLink(char* buf, Pos n, SqlDigestFlags& flags, Call& call, Pos& rest, Pos& cut);

  SqlDigestFlags flags() const { return flags_; }
  Pos cutLength() const { return cut_; }

 private:
  enum class End { kNone, kLimit, kParen, kStopSub, kStopInsert, kChain };
  enum class OpenList { kNone, kSelect, kUpdate };

  void Step();
  // Every write goes at j_ (Put, PutText, a copy at j_) or is marked (Mark), and every move of j_
  // backwards goes through SetJ: between two questions to the memo, the bytes written lie in
  // [min(j0_, lo_), max(hi_, j_)).
  void SetJ(Pos to) {
    if (j_ > hi_) hi_ = j_;
    j_ = to;
    if (to < lo_) lo_ = to;
  }
  void Mark(Pos at) {
    if (at < lo_) lo_ = at;
  }
  // Tells the call what was written since the last time.
  void Flush();
  // Appends the n bytes at b_[from] (a subquery's digest, read up to end), telling the call it
  // was a copy.
  void CopyIn(Pos from, Pos n, Pos end);
  Pos At() const { return b_ - call_.base(); }
  void Put(char c) { b_[j_++] = c; }
  void PutText(std::string_view s) {
    std::memmove(b_ + j_, s.data(), s.size());
    j_ += static_cast<Pos>(s.size());
  }
  bool OutEndsWith(std::string_view s) const {
    Pos n = static_cast<Pos>(s.size());
    return j_ >= n && std::memcmp(b_ + j_ - n, s.data(), s.size()) == 0;
  }
  void SkipSpaceAt() { i_ += SkipWhitespace(b_ + i_, lim_ - i_); }
  int Last() const { return j_ > 0 ? static_cast<unsigned char>(b_[j_ - 1]) : -1; }
  char Alternative() const { return (flags_ & kMysql) && !(flags_ & kAnsiQuotes) ? '"' : 0; }
  bool Doubled() const { return (flags_ & kPgsql) != 0; }

  void LineComment(Pos from);
  void BlockComment();
  void Literal(Pos quoteAt, char q, char alt, bool doubled);
  void DollarLiteral();
  void QuotedIdentifier();
  void Number(Pos n);
  void Word();
  void HexRun(Pos end);
  void Keywords(Pos w);
  void Subquery(Pos w, Pos wordStart);
  void Other();
  void Array();
  bool InsertRuleAtParen();
  void InList();
  void ValuesList();
  void Fold();
  void PushStart();  // j onto the group starts
  void PushEnd();    // j onto the group ends
  void RecordTable(std::string_view name);

  void TablesText();
  void CloseStatement();
  void Replace(Pos a, Pos b, std::string_view text);
  // The strip expressions are matched on the digest written so far, the insert expression in the
  // INSERT rules on the whole buffer up to the scan limit.
  bool Matches(const Regexp* re);
  bool InsertMatches();

  char* b_;
  Pos cut_ = 0, lim_ = 0, i_ = 0, j_ = 0;
  SqlDigestFlags flags_;
  bool inner_;
  int nesting_;
  char nv_, ts_;
  Call& call_;
  End end_ = End::kNone;
  Pos chainFrom_ = -1;
  bool truncated_ = false;
  static constexpr Pos kFar = PTRDIFF_MAX;
  Pos j0_ = 0, lo_ = kFar, hi_ = 0;  // j_ at the last Flush, and since: the lowest j_ or mark, the highest j_

  bool inVersion_ = false;
  Pos depth_ = 0;
  std::vector<Pos> starts_, ends_;
  // Whether each list is in ascending order: it stays so when it shrinks, and once a smaller
  // position is pushed the fold no longer relies on it.
  bool startsInOrder_ = true, endsInOrder_ = true;
  bool closed_ = false;
  bool closedByParen_ = false;

  bool tablesSw_, whereSw_, selectSw_, updateSw_, insertSw_;
  const Regexp *tablesRe_ = nullptr, *whereRe_ = nullptr, *selectRe_ = nullptr, *updateRe_ = nullptr,
               *insertRe_ = nullptr;
  bool seenSelect_ = false, expectTable_ = false;
  Pos tableStart_ = -1, tableEnd_ = -1;
  std::vector<std::string> tableNames_;
  Pos tableTotal_ = 0;
  Pos condStart_ = -1, condEnd_ = -1;
  Pos selStart_ = -1, selEnd_ = -1, updStart_ = -1, updEnd_ = -1, insStart_ = -1;
  Pos selDepth_ = -1, setDepth_ = -1;
  bool explainSeen_ = false;
  OpenList open_ = OpenList::kNone;
};

}  // namespace ks::digest::internal
