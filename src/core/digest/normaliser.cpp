// The normaliser's frame and token rules: set-up, the scanning loop, whitespace, comments,
// literals, quoted identifiers, numbers, words and the end of a call.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/digest/normaliser.h"

namespace ks::digest::internal {

// The checked build of the fuzzer verifies the write-behind-read invariant after every token.
#ifdef KS_DIGEST_CHECKS
#define KS_DIGEST_CHECK(cond) \
  do {                        \
    if (!(cond)) std::abort(); \
  } while (0)
#else
// An ordinary build drops the condition unevaluated, so a check may be as costly as a full match
// of the text, but nothing the scan relies on may happen inside one.
#define KS_DIGEST_CHECK(cond) \
  do {                        \
  } while (0)
#endif

// Both lists are sized from containsPatterns here and indexed by it later, so the pattern list
// must not grow while a call is alive.
Call::Call(char* base, Pos n)
    : base_(base), end_(n), searchedFrom_(containsPatterns.size(), -1), found_(containsPatterns.size(), n) {}

// Example: a 4-byte pattern first occurs at 100. For the part [10, 60) the starts 10 to 15 are
// compared directly, the search from 16 finds 100, and 100 is past the last start 56, so the
// answer is no. A later part [40, 200) reuses the 100 without searching and answers yes.
bool Call::ContainsPattern(const char* at, Pos n) {
  const Pos off = at - base_;
  const bool ordered = off >= askedFrom_;
  askedFrom_ = off;
  const std::string_view all(base_, static_cast<size_t>(end_));
  for (size_t k = 0; k < containsPatterns.size(); k++) {
    const std::string& p = containsPatterns[k];
    const Pos m = static_cast<Pos>(p.size());
    if (m > n) continue;
    const Pos lastStart = off + n - m;  // the last start of an occurrence inside the part
    // The first bytes of the part may have been rewritten since an earlier search: compared here.
    const Pos fresh = std::min(off + kFresh, lastStart + 1);
    for (Pos s = off; s < fresh; s++)
      if (std::memcmp(base_ + s, p.data(), p.size()) == 0) return true;
    // A short part may have no start left: with 8 bytes and a 4-byte pattern the last start is 4,
    // and all five were compared above.
    if (fresh > lastStart) continue;
    // A kept position serves only if its search began at or before fresh and its hit is not behind
    // fresh. An absent pattern is kept as end_, which passes this test, so it is not searched for
    // again.
    if (!ordered || searchedFrom_[k] < 0 || searchedFrom_[k] > fresh || found_[k] < fresh) {
      // The search runs to the buffer's end, not the part's, so that its result can answer later
      // parts; the hit must therefore still be compared with lastStart.
      const size_t x = all.find(p, static_cast<size_t>(fresh));
      searchedFrom_[k] = fresh;
      found_[k] = x == std::string_view::npos ? end_ : static_cast<Pos>(x);
    }
    if (found_[k] <= lastStart) return true;
  }
  return false;
}

// A memo is made at the first question about its expression. It starts without any answers, so
// writes made before then need not be told to it.
bool Call::Matches(const Regexp* re, Pos from, Pos to) {
  const std::string_view text(base_ + from, static_cast<size_t>(to - from));
  if (matchInFull) return re->Match(text);
  auto m = std::find_if(memos_.begin(), memos_.end(), [&](const MatchMemo& x) { return x.expression() == re; });
  if (m == memos_.end()) {
    memos_.reserve(5);  // one per strip expression at most
    m = memos_.emplace(memos_.end(), re, MatchMemo::BudgetFor(end_));
  }
  bool exact;
  const bool r = m->Matches(base_, from, to, exact);
  // Within the budget every answer is the rule's, and a call on up to exactUpTo bytes stays within it.
  KS_DIGEST_CHECK(exact ? r == re->Match(text) : end_ > exactUpTo());
  return r;
}

// Example: with j0_ at 10, writing 5 bytes and then SetJ(12) gives lo_ 12 and hi_ 15, so [10, 15)
// is reported, including the bytes given up again. At() turns positions in b_ into the call's, as
// a nested normaliser's b_ starts inside the buffer. The marks are reset even when no memo exists.
void Normaliser::Flush() {
  const Pos lo = std::min(lo_, j0_), hi = std::max(hi_, j_);
  if (hi > lo && call_.Remembers()) call_.Written(At() + lo, At() + hi);
  j0_ = j_;
  lo_ = kFar;
  hi_ = 0;
}

// Earlier writes are flushed first, so that the memos know the state before the copy. Source and
// destination share a buffer and may overlap, hence memmove. Moving j0_ past the copy keeps the
// next Flush from reporting it as written, which would drop what the copy carried over.
void Normaliser::CopyIn(Pos from, Pos n, Pos end) {
  Flush();
  std::memmove(b_ + j_, b_ + from, static_cast<size_t>(n));
  if (call_.Remembers()) call_.Copied(At() + from, At() + j_, n, At() + end);
  j_ += n;
  j0_ = j_;
}

// Example: with maxQueryLen 50, a text of 1000 bytes gets lim 50 and cut 113, and one of 80 bytes
// gets lim 50 and cut 80. A negative maxQueryLen counts as 0.
void Normaliser::ScanLimits(Pos n, SqlDigestFlags flags, Pos& lim, Pos& cut) {
  cut = lim = n;
  if (maxQueryLen < n && !(flags & kNoLengthLimits)) {
    lim = std::max<int64_t>(maxQueryLen, 0);
    cut = std::min<int64_t>(n, lim + 63);
  }
}

bool Normaliser::EmptyLink(char* buf, Pos n, SqlDigestFlags& flags, Call& call, Pos& rest, Pos& cut) {
  Pos lim;
  ScanLimits(n, flags, lim, cut);
  // Step chains on only when j_ < lim_ - 1. Nothing is written in an empty link, so j_ is 0 and
  // the limit must be at least 2. On a false return flags and rest are untouched, but cut is set.
  if (lim < 2) return false;
  const Pos i = SkipWhitespace(buf, lim);
  if (i >= lim || buf[i] != ';') return false;
  if (!containsPatterns.empty() && call.ContainsPattern(buf, cut)) flags |= containsFlags;
  rest = i + 1;
  return true;
}

Normaliser::Normaliser(char* buf, Pos n, SqlDigestFlags flags, bool inner, int nesting, char nvSep, char tagSep,
                       Call& call)
    : b_(buf), flags_(flags), inner_(inner), nesting_(nesting), nv_(nvSep), ts_(tagSep), call_(call) {
  ScanLimits(n, flags, lim_, cut_);
  // Nothing may be read at a limit of 0: Scan then returns false at once and Finish gives an empty
  // outcome.
  if (lim_ == 0) {
    end_ = End::kLimit;
    tablesSw_ = whereSw_ = selectSw_ = updateSw_ = insertSw_ = false;
    return;
  }
  // This comes before the switches are computed, because they read flags_ and the joined flags may
  // change them.
  if (!containsPatterns.empty() && call_.ContainsPattern(b_, cut_)) flags_ |= containsFlags;
  truncated_ = lim_ < cut_;
  const SqlDigestFlags f = flags_;
  tablesSw_ = (f & kStripSelectTablesAlways) || (truncated_ && (f & kStripSelectColumnsOnTruncate));
  whereSw_ = (f & kStripWhereConditionsAlways) || (truncated_ && (f & kStripWhereConditionsOnTruncate));
  insertSw_ = (f & kStripInsertColumns) != 0;
  selectSw_ = (f & kStripSelectColumns) || (truncated_ && (f & kStripSelectColumnsOnTruncate));
  updateSw_ = (f & kStripUpdateColumns) || (truncated_ && (f & kStripUpdateColumnsOnTruncate));
  // An expression is fetched only for a rule whose switch is off; otherwise its pointer stays
  // null.
  if (!tablesSw_) tablesRe_ = stripTablesRegexp.get();
  if (!whereSw_) whereRe_ = stripWhereCondRegexp.get();
  if (!insertSw_) insertRe_ = stripInsertRegexp.get();
  if (!selectSw_) selectRe_ = stripSelectRegexp.get();
  if (!updateSw_) updateRe_ = stripUpdateRegexp.get();
  SkipSpaceAt();
}

bool Normaliser::Scan() {
  while (end_ == End::kNone) {
    if (i_ >= lim_) {
      end_ = End::kLimit;
      break;
    }
    closed_ = false;
    Step();
    // Folding waits until the step is complete, and is skipped when that step ended the scan.
    if (closed_ && end_ == End::kNone) Fold();
    KS_DIGEST_CHECK(end_ != End::kNone || (j_ <= i_ && i_ <= cut_));
  }
  Flush();
  return end_ == End::kChain;
}

// The order of the tests matters: comments come before the signs and operators they begin with,
// and prefixed literals such as x'1f' before words, which would otherwise take the prefix letter.
void Normaliser::Step() {
  const unsigned char c = b_[i_];
  const bool has2 = i_ + 1 < lim_;
  const unsigned char c2 = has2 ? b_[i_ + 1] : 0;
  const bool mysql = flags_ & kMysql, pgsql = flags_ & kPgsql, ansi = flags_ & kAnsiQuotes;

  if (IsSpace(c)) {
    // A run of whitespace becomes one blank, and none is written at the start of the digest.
    if (j_ > 0 && b_[j_ - 1] != ' ') Put(' ');
    SkipSpaceAt();
    return;
  }
  if (has2) {
    if (c == '/' && c2 == '*') return BlockComment();
    if (c == '*' && c2 == '/') {
      PutText("*/");
      i_ += 2;
      inVersion_ = false;
      return;
    }
    // Two dashes open a comment only before whitespace or at the very limit; otherwise they are
    // read on as signs.
    if (c == '-' && c2 == '-') {
      if (i_ + 2 == lim_) {
        i_ = lim_;
        return;
      }
      if (IsSpace(b_[i_ + 2])) return LineComment(i_ + 2);
    }
    if ((flags_ & kCstar) && c == '/' && c2 == '/') return LineComment(i_ + 2);
  }
  if (mysql && c == '#') return LineComment(i_ + 1);
  if (has2 && c2 == '\'') {
    if (c == 'X' || c == 'x' || c == 'B' || c == 'b') return Literal(i_ + 1, '\'', 0, false);
    if (pgsql && (c == 'E' || c == 'e')) return Literal(i_ + 1, '\'', 0, false);
  }
  if (c == '\'') return Literal(i_, '\'', Alternative(), Doubled());
  if (mysql) {
    if (c == '"' && !ansi) return Literal(i_, '"', '\'', Doubled());
    if ((c == 'N' || c == 'n') && has2 && c2 == '\'') return Literal(i_ + 1, '\'', Alternative(), Doubled());
    // A name after an underscore belongs to the string that follows it, so _utf8 'abc' becomes a
    // single "?". Without a quote after it, the name is read as a word below.
    if (c == '_' && has2 && IsAlnum(c2)) {
      Pos p = i_ + 1 + SkipAlphanumeric(b_ + i_ + 1, lim_ - i_ - 1);
      p += SkipWhitespace(b_ + p, lim_ - p);
      if (p < lim_ && b_[p] == '\'') return Literal(p, '\'', Alternative(), Doubled());
      if (p < lim_ && b_[p] == '"' && !ansi) return Literal(p, '"', '\'', Doubled());
    }
  }
  if (pgsql && c == '$' && !(has2 && IsDigit(c2))) return DollarLiteral();
  if ((mysql && c == '`') || (ansi && c == '"')) return QuotedIdentifier();
  if (IsDigit(c) || c == '-' || c == '+' || c == '.') {
    Pos n = SkipNumberLiteral(b_ + i_, lim_ - i_, Last());
    if (n > 0) return Number(n);
  }
  if (IsAlnum(c)) return Word();
  // For "a . b" the blank already written is overwritten by the dot and the one after it is
  // skipped, giving "a.b". The overwritten byte lies behind j_, so it needs Mark.
  if (c == '.' && !inVersion_) {
    if (j_ > 0 && b_[j_ - 1] == ' ') {
      Mark(j_ - 1);
      b_[j_ - 1] = '.';
    } else {
      Put('.');
    }
    i_++;
    SkipSpaceAt();
    return;
  }
  if (c == ';') {
    if ((flags_ & kTruncateMultiStmt) && !inner_) {
      if (j_ > 0 && b_[j_ - 1] == ' ') SetJ(j_ - 1);
      // Finish needs room for the chain's mark: here at least 2 bytes are left before the limit.
      if (j_ < lim_ - 1) {
        chainFrom_ = i_ + 1;
        end_ = End::kChain;
      } else {
        end_ = End::kLimit;
      }
      return;
    }
    CloseStatement();
    Put(';');
    i_++;
    return;
  }
  Other();
}

void Normaliser::LineComment(Pos from) {
  const void* lf = std::memchr(b_ + from, '\n', static_cast<size_t>(lim_ - from));
  if (lf == nullptr) {
    i_ = lim_;
    return;
  }
  i_ = static_cast<const char*>(lf) - b_ + 1;
  SkipSpaceAt();
}

void Normaliser::BlockComment() {
  if (i_ + 2 == lim_) {
    i_ = lim_;
    return;
  }
  if ((flags_ & kMysql) && b_[i_ + 2] == '!' && lim_ - (i_ + 2) >= 10 && IsSpace(b_[i_ + 8])) {
    std::string_view v(b_ + i_ + 3, 5);
    bool digits = std::all_of(v.begin(), v.end(), [](char d) { return IsDigit(d); });
    if (digits && v >= "10000" && v <= "89999") {
      PutText("/*!");
      i_ += 3;
      inVersion_ = true;
      return;
    }
  }
  CommentScan r = SkipDashStarComment(b_ + i_, lim_ - i_, call_.tags, call_.maxTags, nv_, ts_, flags_, call_.comments);
  i_ += r.consumed;
  if (r.followedBySpace && j_ > 0 && b_[j_ - 1] != ' ') Put(' ');
}

void Normaliser::Literal(Pos quoteAt, char q, char alt, bool doubled) {
  // Jumping from quoteAt drops any prefix between i_ and the quote.
  i_ = quoteAt + SkipStringLiteral(b_ + quoteAt, lim_ - quoteAt, q, alt, doubled);
  Put('?');
}

// Example: in "$a$ x $a$ y" the tag is "$a$", found again at offset 3 of the rest, so i_ moves to
// 2 + 1 + 3 + 3 = 9. An unclosed literal runs to the limit.
void Normaliser::DollarLiteral() {
  const void* second = i_ + 1 < lim_ ? std::memchr(b_ + i_ + 1, '$', static_cast<size_t>(lim_ - i_ - 1)) : nullptr;
  if (second != nullptr) {
    Pos t2 = static_cast<const char*>(second) - b_;
    std::string_view tag(b_ + i_, t2 - i_ + 1);
    std::string_view rest(b_ + t2 + 1, lim_ - t2 - 1);
    size_t x = rest.find(tag);
    i_ = x == std::string_view::npos ? lim_ : t2 + 1 + static_cast<Pos>(x + tag.size());
  } else {
    i_ = lim_;
  }
  Put('?');
}

void Normaliser::QuotedIdentifier() {
  const char q = b_[i_];
  const Pos end = i_ + SkipStringLiteral(b_ + i_, lim_ - i_, q, 0, false);
  const Pos w = j_;
  Put(q);
  Pos p = i_ + 1;
  bool tryPrefix = true;
  while (p < end) {
    // Prefixes are tried at the start and again after each dot, so every part of a dotted name can
    // match one.
    if (tryPrefix) {
      tryPrefix = false;
      for (const std::string& pre : identifierPrefixes) {
        Pos n = static_cast<Pos>(pre.size());
        if (n < end - p && EqualFold(b_ + p, n, pre)) {
          PutText(pre);
          p += n;
          Pos k = SkipWord(b_ + p, end - p);
          if (k > 0) Put('?');
          p += k;
          break;
        }
      }
      continue;
    }
    const unsigned char x = b_[p];
    if (IsUpper(x)) {
      Put(static_cast<char>(Lower(x)));
      p++;
    } else if (IsDigit(x) || (IsHexLetter(x) && j_ > 0 && b_[j_ - 1] == '_' && HexLookahead(b_ + p, end - p))) {
      // HexRun reads at i_, so p is lent to it and taken back.
      i_ = p;
      HexRun(end);
      p = i_;
    } else {
      Put(static_cast<char>(x));
      p++;
      if (x == '.') tryPrefix = true;
    }
  }
  if (j_ > lim_) SetJ(w + 1);
  i_ = end;
  RecordTable(std::string_view(b_ + w, j_ - w));
}

// A sign is kept only where it follows an operand: "a-1" gives "a-?", while "=-1" gives "=?".
void Normaliser::Number(Pos n) {
  const unsigned char c = b_[i_];
  if ((c == '-' || c == '+') && j_ > 0) {
    const unsigned char l = b_[j_ - 1];
    if (l == '?' || l == '_' || IsLower(l) || (j_ > 1 && l == ' ' && b_[j_ - 2] == '?')) Put(static_cast<char>(c));
  }
  // The sign may have taken the last byte before the limit.
  if (j_ < lim_) Put('?');
  i_ += n;
}

// A run of hex digits at i (up to end) becomes one "?", together with the hex digits and "?"
// just written before it when they are more than one byte or a "?".
void Normaliser::HexRun(Pos end) {
  // Example: "ab1" becomes "?", since two hex letters were already written, but "a1" becomes "a?",
  // since a single letter before a single digit stays.
  Pos h = SkipHexLiteral(b_ + i_, end - i_);
  Pos s = SkipHexLiteralSuffix(b_, j_);
  if (s > 1 || h > 1 || (s == 1 && b_[j_ - 1] == '?')) SetJ(j_ - s);
  Put('?');
  i_ += h;
}

void Normaliser::Word() {
  const Pos w = j_, wordStart = i_;
  for (const std::string& pre : identifierPrefixes) {
    Pos n = static_cast<Pos>(pre.size());
    if (i_ + n < lim_ && EqualFold(b_ + i_, n, pre)) {
      PutText(pre);
      i_ += n;
      Pos k = SkipWord(b_ + i_, cut_ - i_);
      if (k > 0) Put('?');
      i_ += k;
      return;
    }
  }
  if ((flags_ & kCstar) && IsUuidAt(b_ + i_, cut_ - i_)) {
    Put('?');
    i_ += 36;
  }
  // Words are read up to cut_, not lim_, so one that straddles the limit is seen further before it
  // is judged below.
  while (i_ < cut_) {
    const unsigned char x = b_[i_];
    if (IsUpper(x)) {
      Put(static_cast<char>(Lower(x)));
      i_++;
    } else if (IsLower(x) || x == '_') {
      Put(static_cast<char>(x));
      i_++;
    } else if (IsDigit(x) || (IsHexLetter(x) && j_ > 0 && b_[j_ - 1] == '_' && HexLookahead(b_ + i_, cut_ - i_))) {
      HexRun(cut_);
    } else {
      break;
    }
  }
  auto tail = [&](std::string_view s) {
    // SetJ alone would record only the position after the "?", leaving the overwritten byte
    // unreported.
    Mark(j_ - static_cast<Pos>(s.size()));
    b_[j_ - static_cast<Pos>(s.size())] = '?';
    SetJ(j_ - static_cast<Pos>(s.size()) + 1);
  };
  // Without kCstar, null is replaced only after "=", so "is null" keeps its word.
  if ((j_ > 5 && OutEndsWith("=null")) || (j_ >= 6 && OutEndsWith("= null"))) tail("null");
  else if ((flags_ & kCstar) && j_ > 5 && OutEndsWith("null")) tail("null");
  else if (j_ > 5 && OutEndsWith("true")) tail("true");
  else if (j_ > 6 && OutEndsWith("false")) tail("false");
  else if ((flags_ & kPgsql) && i_ < lim_ && j_ - w == 17 && OutEndsWith("start_replication")) {
    Pos p = i_ + SkipWhitespace(b_ + i_, lim_ - i_);
    Pos run = SkipNonwhitespace(b_ + p, lim_ - p);
    // " ?" stands for the position; it is written only where it fits behind the read position.
    if (run > 0 && !EqualFold(b_ + p, run, "slot") && j_ + 2 <= p + run) {
      PutText(" ?");
      i_ = p + run;
    }
  }
  // A word that ran past the limit is dropped with the byte before it: "select abc" with a limit
  // of 8 becomes "select". At least one byte of output stays.
  if (j_ > lim_) {
    Pos j = j_;
    while (j > 1) {
      const unsigned char x = b_[--j];
      if (!(IsLower(x) || x == '_' || x == '?')) break;
    }
    SetJ(j);
    return;
  }
  // Only a whole word "select" directly after "(" opens a subquery; wordStart tells where it was
  // read, w where it was written.
  if (nesting_ < kMaxNesting && w > 0 && w < j_ && j_ - w == 6 && b_[w - 1] == '(' && OutEndsWith("select"))
    return Subquery(w, wordStart);
  if (!inVersion_) Keywords(w);
}

Outcome Normaliser::Finish(bool restNonEmpty) {
  Outcome r;
  if (lim_ == 0) return r;
  r.consumed = i_ - 1;
  // An INSERT stop returns the digest as it stands, without the tables text, the closing of the
  // statement or the trimming below.
  if (end_ == End::kStopInsert) {
    Flush();
    r.len = j_;
    r.stop = true;
    if (!inner_) r.verb = GetVerb(b_, j_);
    return r;
  }
  if (end_ == End::kChain && restNonEmpty) {
    // The mark is shortened to what fits: with 2 bytes left only ";." is written.
    PutText(std::string_view(";...", static_cast<size_t>(std::min<Pos>(4, lim_ - j_))));
    truncated_ = true;
  }
  TablesText();
  CloseStatement();
  Pos j = j_;
  while (j > 0 && (b_[j - 1] == ' ' || b_[j - 1] == ';')) j--;
  SetJ(j);
  Flush();
  r.stop = end_ == End::kStopSub;
  // Verb, cut markers and the truncated flag are left to the outermost digest.
  if (inner_) {
    r.len = j_;
    r.closedByParen = closedByParen_;
    return r;
  }
  r.verb = GetVerb(b_, j_);
  Pos cut = j_;
  std::string_view d(b_, j_);
  // The digest ends right after the marker, which itself stays. The verb was taken before, from
  // the uncut digest.
  for (const std::string& m : digestCutMarkers) {
    size_t x = d.find(m);
    if (x != std::string_view::npos && static_cast<Pos>(x) < cut) cut = static_cast<Pos>(x + m.size());
  }
  r.len = cut;
  r.truncated = truncated_;
  return r;
}

}  // namespace ks::digest::internal
