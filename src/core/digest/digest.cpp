// The normaliser: one pass over a statement, in place. The read position i walks the statement;
// the digest is written at the write position j, which stays at or behind i while scanning goes
// on (the few rules that write ahead of i end the scan), so writing never overwrites bytes not
// yet read. Subqueries are digested by a nested normaliser on the rest of the buffer, at most
// kMaxNesting deep; the statements of a ";"-chain are digested one after another by a loop.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/digest/scan.h"

namespace ks::digest {
namespace internal {
namespace {

// Subqueries nested deeper than this are digested as plain text: "(select" there is a group.
constexpr int kMaxNesting = 64;

// The checked build of the fuzzer verifies the write-behind-read invariant after every token.
#ifdef KS_DIGEST_CHECKS
#define KS_DIGEST_CHECK(cond) \
  do {                        \
    if (!(cond)) std::abort(); \
  } while (0)
#else
#define KS_DIGEST_CHECK(cond) \
  do {                        \
  } while (0)
#endif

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
  Normaliser(char* buf, Pos n, SqlDigestFlags flags, bool inner, int nesting, char nvSep, char tagSep,
             std::string& comments);

  // Scans until the end of the statement. Returns true when an outermost statement ended at a
  // ";" under kTruncateMultiStmt with text after it: the caller digests that text (ChainRest)
  // and then calls Finish with whether its digest was empty.
  bool Scan();
  Pos ChainRest() const { return chainFrom_; }
  Outcome Finish(bool restNonEmpty = false);

  std::vector<Tag>& tags() { return tags_; }
  SqlDigestFlags flags() const { return flags_; }
  Pos cutLength() const { return cut_; }

 private:
  enum class End { kNone, kLimit, kParen, kStopSub, kStopInsert, kChain };
  enum class OpenList { kNone, kSelect, kUpdate };

  void Step();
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
  void RecordTable(std::string_view name);

  void TablesText();
  void CloseStatement();
  void Replace(Pos a, Pos b, std::string_view text);
  bool Matches(const Regexp* re) const { return re->Match(std::string_view(b_, j_)); }
  bool MatchesBuffer(const Regexp* re) const { return re->Match(std::string_view(b_, lim_)); }

  char* b_;
  Pos cut_ = 0, lim_ = 0, i_ = 0, j_ = 0;
  SqlDigestFlags flags_;
  bool inner_;
  int nesting_;
  char nv_, ts_;
  std::string& comments_;
  std::vector<Tag> tags_;
  End end_ = End::kNone;
  Pos chainFrom_ = -1;
  bool truncated_ = false;

  bool inVersion_ = false;
  Pos depth_ = 0;
  std::vector<Pos> starts_, ends_;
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

Normaliser::Normaliser(char* buf, Pos n, SqlDigestFlags flags, bool inner, int nesting, char nvSep, char tagSep,
                       std::string& comments)
    : b_(buf), flags_(flags), inner_(inner), nesting_(nesting), nv_(nvSep), ts_(tagSep), comments_(comments) {
  cut_ = lim_ = n;
  if (maxQueryLen < n && !(flags & kNoLengthLimits)) {
    lim_ = std::max<int64_t>(maxQueryLen, 0);
    cut_ = std::min<int64_t>(n, lim_ + 63);
  }
  if (lim_ == 0) {
    end_ = End::kLimit;
    tablesSw_ = whereSw_ = selectSw_ = updateSw_ = insertSw_ = false;
    return;
  }
  std::string_view all(b_, cut_);
  for (const std::string& p : containsPatterns) {
    if (all.find(p) != std::string_view::npos) {
      flags_ |= containsFlags;
      break;
    }
  }
  truncated_ = lim_ < cut_;
  const SqlDigestFlags f = flags_;
  tablesSw_ = (f & kStripSelectTablesAlways) || (truncated_ && (f & kStripSelectColumnsOnTruncate));
  whereSw_ = (f & kStripWhereConditionsAlways) || (truncated_ && (f & kStripWhereConditionsOnTruncate));
  insertSw_ = (f & kStripInsertColumns) != 0;
  selectSw_ = (f & kStripSelectColumns) || (truncated_ && (f & kStripSelectColumnsOnTruncate));
  updateSw_ = (f & kStripUpdateColumns) || (truncated_ && (f & kStripUpdateColumnsOnTruncate));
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
    if (closed_ && end_ == End::kNone) Fold();
    KS_DIGEST_CHECK(end_ != End::kNone || (j_ <= i_ && i_ <= cut_));
  }
  return end_ == End::kChain;
}

void Normaliser::Step() {
  const unsigned char c = b_[i_];
  const bool has2 = i_ + 1 < lim_;
  const unsigned char c2 = has2 ? b_[i_ + 1] : 0;
  const bool mysql = flags_ & kMysql, pgsql = flags_ & kPgsql, ansi = flags_ & kAnsiQuotes;

  if (IsSpace(c)) {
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
  if (c == '.' && !inVersion_) {
    if (j_ > 0 && b_[j_ - 1] == ' ') b_[j_ - 1] = '.';
    else Put('.');
    i_++;
    SkipSpaceAt();
    return;
  }
  if (c == ';') {
    if ((flags_ & kTruncateMultiStmt) && !inner_) {
      if (j_ > 0 && b_[j_ - 1] == ' ') j_--;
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
  CommentScan r = SkipDashStarComment(b_ + i_, lim_ - i_, tags_, nv_, ts_, flags_, comments_);
  i_ += r.consumed;
  if (r.followedBySpace && j_ > 0 && b_[j_ - 1] != ' ') Put(' ');
}

void Normaliser::Literal(Pos quoteAt, char q, char alt, bool doubled) {
  i_ = quoteAt + SkipStringLiteral(b_ + quoteAt, lim_ - quoteAt, q, alt, doubled);
  Put('?');
}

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
      i_ = p;
      HexRun(end);
      p = i_;
    } else {
      Put(static_cast<char>(x));
      p++;
      if (x == '.') tryPrefix = true;
    }
  }
  if (j_ > lim_) j_ = w + 1;
  i_ = end;
  RecordTable(std::string_view(b_ + w, j_ - w));
}

void Normaliser::RecordTable(std::string_view name) {
  if ((tablesSw_ || tablesRe_) && tableEnd_ == -1 && expectTable_) {
    tableNames_.emplace_back(name);
    tableTotal_ += static_cast<Pos>(name.size());
    expectTable_ = false;
  }
}

void Normaliser::Number(Pos n) {
  const unsigned char c = b_[i_];
  if ((c == '-' || c == '+') && j_ > 0) {
    const unsigned char l = b_[j_ - 1];
    if (l == '?' || l == '_' || IsLower(l) || (j_ > 1 && l == ' ' && b_[j_ - 2] == '?')) Put(static_cast<char>(c));
  }
  if (j_ < lim_) Put('?');
  i_ += n;
}

// A run of hex digits at i (up to end) becomes one "?", together with the hex digits and "?"
// just written before it when they are more than one byte or a "?".
void Normaliser::HexRun(Pos end) {
  Pos h = SkipHexLiteral(b_ + i_, end - i_);
  Pos s = SkipHexLiteralSuffix(b_, j_);
  if (s > 1 || h > 1 || (s == 1 && b_[j_ - 1] == '?')) j_ -= s;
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
    b_[j_ - static_cast<Pos>(s.size())] = '?';
    j_ -= static_cast<Pos>(s.size()) - 1;
  };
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
  if (j_ > lim_) {
    while (j_ > 1) {
      const unsigned char x = b_[--j_];
      if (!(IsLower(x) || x == '_' || x == '?')) break;
    }
    return;
  }
  if (nesting_ < kMaxNesting && w > 0 && w < j_ && j_ - w == 6 && b_[w - 1] == '(' && OutEndsWith("select"))
    return Subquery(w, wordStart);
  if (!inVersion_) Keywords(w);
}

void Normaliser::Subquery(Pos w, Pos wordStart) {
  j_ = w;
  i_ = wordStart;
  std::memcpy(b_ + i_, "select", 6);
  const Pos start = i_;
  Normaliser sub(b_ + start, cut_ - start, flags_, true, nesting_ + 1, nv_, ts_, comments_);
  sub.Scan();
  Outcome r = sub.Finish();
  tags_.insert(tags_.end(), std::make_move_iterator(sub.tags_.begin()), std::make_move_iterator(sub.tags_.end()));
  RecordTable("...");
  if (j_ + r.len <= lim_) {
    std::memmove(b_ + j_, b_ + start, static_cast<size_t>(r.len));
    j_ += r.len;
    if (j_ < lim_ && r.closedByParen) {
      Put(')');
      depth_--;
      closed_ = true;
    }
  } else if (j_ <= lim_) {
    std::string_view inner(b_ + start, std::min(r.len, lim_ - j_ + 1));
    size_t sp = inner.rfind(' ');
    if (sp != std::string_view::npos) {
      std::memmove(b_ + j_, b_ + start, sp + 1);
      j_ += static_cast<Pos>(sp + 1);
    }
  }
  i_ = start + r.consumed + 1;
  if (r.stop) end_ = End::kStopSub;
}

void Normaliser::Keywords(Pos w) {
  const std::string_view word = j_ > w ? std::string_view(b_ + w, j_ - w) : std::string_view();
  auto oneOf = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
  };
  if ((tablesSw_ || tablesRe_) && tableEnd_ == -1 && !word.empty()) {
    if (!seenSelect_) {
      if (word == "select") seenSelect_ = true;
    } else if (!expectTable_ && (word == "from" || word == "join")) {
      if (tableStart_ == -1) tableStart_ = j_;
      expectTable_ = true;
    } else if (expectTable_) {
      RecordTable(word);
    } else if (tableStart_ != -1 && oneOf({"where", "limit", "group", "order", "having"})) {
      tableEnd_ = w;
    }
  }
  if ((whereSw_ || whereRe_) && condEnd_ == -1 && !word.empty()) {
    if (word == "where") {
      if (condStart_ == -1) condStart_ = j_;
    } else if (condStart_ > 0 && oneOf({"limit", "group", "order", "having", "union", "intersect", "for", "lock",
                                        "except", "into", "fetch", "window", "offset", "procedure"})) {
      condEnd_ = w;
    }
  }
  if (selStart_ != 0 && selEnd_ == -1 && (selectSw_ || selectRe_)) {
    if (selStart_ == -1) {
      if (word == "select") {
        selStart_ = j_;
        selDepth_ = depth_;
        open_ = OpenList::kSelect;
        insertSw_ = updateSw_ = false;
        insertRe_ = updateRe_ = nullptr;
      } else if (word == "explain") {
        insertSw_ = updateSw_ = false;
        insertRe_ = updateRe_ = nullptr;
        explainSeen_ = true;
      } else if (!explainSeen_) {
        selectSw_ = false;
        selectRe_ = nullptr;
      }
    } else if (depth_ == selDepth_ && word == "from") {
      if (w - selStart_ < 12) selStart_ = 0;
      else selEnd_ = w;
    }
  }
  if (updStart_ != 0 && updEnd_ == -1 && (updateSw_ || updateRe_)) {
    if (updStart_ == -1) {
      if (word == "update") {
        updStart_ = j_;
        open_ = OpenList::kUpdate;
        selectSw_ = insertSw_ = false;
        selectRe_ = insertRe_ = nullptr;
      } else {
        updateSw_ = false;
        updateRe_ = nullptr;
      }
    } else if (setDepth_ == -1) {
      if (depth_ == 0 && word == "set") {
        updStart_ = j_;
        setDepth_ = 0;
      }
    } else if (depth_ == setDepth_ && word == "where") {
      if (w - updStart_ < 12) updStart_ = 0;
      else updEnd_ = w;
    }
  }
  if (insertSw_ || insertRe_) {
    if (insStart_ == -1) {
      if (word == "insert" || word == "replace") {
        insStart_ = j_;
        selectSw_ = updateSw_ = false;
        selectRe_ = updateRe_ = nullptr;
      } else {
        insertSw_ = false;
        insertRe_ = nullptr;
      }
    } else if (word == "set") {
      if (!insertSw_ && !MatchesBuffer(insertRe_)) {
        insertRe_ = nullptr;
      } else {
        if (cut_ >= j_ + 10) PutText(" <columns>");
        i_ = lim_;
        end_ = End::kLimit;
      }
    }
  }
}

void Normaliser::Other() {
  const unsigned char c = b_[i_];
  Put(static_cast<char>(c));
  i_++;
  if (c == '[') {
    if ((flags_ & kPgsql) && ((j_ > 7 && OutEndsWith("array[") && !IsWord(b_[j_ - 7])) ||
                              (j_ > 8 && OutEndsWith("array [") && !IsWord(b_[j_ - 8]))))
      Array();
    return;
  }
  if (c == '(') {
    if (InsertRuleAtParen()) return;
    if ((j_ > 4 && OutEndsWith("in(") && !IsWord(b_[j_ - 4])) || (j_ > 5 && OutEndsWith("in (") && !IsWord(b_[j_ - 5])))
      return InList();
    if ((j_ > 6 && OutEndsWith("value(") && !IsWord(b_[j_ - 7])) ||
        (j_ > 7 && OutEndsWith("values(") && !IsWord(b_[j_ - 8])) ||
        (j_ > 7 && OutEndsWith("value (") && !IsWord(b_[j_ - 8])) ||
        (j_ > 8 && OutEndsWith("values (") && !IsWord(b_[j_ - 9])) || (j_ > 6 && OutEndsWith("field(")) ||
        (j_ > 7 && OutEndsWith("field (")))
      return ValuesList();
    starts_.push_back(j_);
    SkipSpaceAt();
    depth_++;
    return;
  }
  if (c == ')') {
    if (j_ > 1 && b_[j_ - 2] == ' ') {
      b_[j_ - 2] = ')';
      j_--;
    }
    if (inner_ && depth_ == 0) {
      j_--;
      closedByParen_ = true;
      end_ = End::kParen;
      return;
    }
    depth_--;
    closed_ = true;
    return;
  }
  if (c == '<' || c == '=' || c == '>' || ((c == '!' || c == ':') && i_ < lim_ && b_[i_] == '=')) {
    if (j_ > 1 && b_[j_ - 2] == ' ') {
      b_[j_ - 2] = static_cast<char>(c);
      j_--;
    }
    SkipSpaceAt();
  }
}

void Normaliser::Array() {
  bool nonEmpty = false;
  Pos d = 1;
  while (i_ < lim_) {
    const unsigned char x = b_[i_];
    if (IsDigit(x)) {
      nonEmpty = true;
    } else if (x == '[') {
      nonEmpty = true;
      d++;
    } else if (x == ']' && --d == 0) {
      break;
    }
    i_++;
  }
  if (nonEmpty) Put('?');
  if (i_ < lim_) {
    Put(']');
    i_++;
  }
}

bool Normaliser::InsertRuleAtParen() {
  if (insStart_ <= 0) return false;
  if (!insertSw_ && !(insertRe_ && MatchesBuffer(insertRe_))) return false;
  if (lim_ >= j_ + 4) PutText("...)");
  end_ = End::kStopInsert;
  return true;
}

void Normaliser::InList() {
  starts_.push_back(j_);
  bool seen = false;
  const bool pgsql = flags_ & kPgsql;
  while (i_ < lim_) {
    SkipSpaceAt();
    if (i_ >= lim_) break;
    const unsigned char x = b_[i_];
    if (x == '/' && i_ + 1 < lim_ && b_[i_ + 1] == '*') {
      i_ += SkipDashStarComment(b_ + i_, lim_ - i_, tags_, nv_, ts_, flags_, comments_).consumed;
      continue;
    }
    if (IsLetter(x)) {
      Pos n = SkipWord(b_ + i_, lim_ - i_);
      if (!seen && n == 6 && i_ + n < lim_ && EqualFold(b_ + i_, n, "select") && nesting_ < kMaxNesting) {
        const Pos start = i_;
        Normaliser sub(b_ + start, cut_ - start, flags_, true, nesting_ + 1, nv_, ts_, comments_);
        sub.Scan();
        Outcome r = sub.Finish();
        tags_.insert(tags_.end(), std::make_move_iterator(sub.tags_.begin()), std::make_move_iterator(sub.tags_.end()));
        if (j_ + r.len <= lim_) {
          std::memmove(b_ + j_, b_ + start, static_cast<size_t>(r.len));
          j_ += r.len;
          if (j_ < lim_) {
            Put(')');
            closed_ = true;
          }
        }
        i_ = start + r.consumed + 1;
        if (r.stop) end_ = End::kStopSub;
        return;
      }
      if (EqualFold(b_ + i_, n, "null")) {
        seen = true;
      } else {
        std::memmove(b_ + j_, b_ + i_, static_cast<size_t>(n));
        j_ += n;
      }
      i_ += n;
      continue;
    }
    if (Pos n = SkipNumberLiteral(b_ + i_, lim_ - i_, Last()); n > 0) {
      i_ += n;
      seen = true;
      continue;
    }
    if (x == '\'') {
      i_ += SkipStringLiteral(b_ + i_, lim_ - i_, '\'', Alternative(), Doubled());
      seen = true;
      continue;
    }
    if (x == '"' && !(flags_ & kAnsiQuotes)) {
      i_ += SkipStringLiteral(b_ + i_, lim_ - i_, '"', '\'', Doubled());
      seen = true;
      continue;
    }
    if (x == '?' || x == ',') {
      i_++;
      seen = true;
      continue;
    }
    if (pgsql && x == '$' && i_ + 1 < lim_ && IsDigit(b_[i_ + 1])) {
      i_ += 1 + SkipDigitLiteral(b_ + i_ + 1, lim_ - i_ - 1);
      seen = true;
      continue;
    }
    if (pgsql && x == '(' && lim_ - i_ > 3) {
      Pos p = i_ + 1;
      p += SkipWhitespace(b_ + p, lim_ - p);
      if (p + 1 < lim_ && b_[p] == '$' && IsDigit(b_[p + 1])) {
        p += 1 + SkipDigitLiteral(b_ + p + 1, lim_ - p - 1);
        p += SkipWhitespace(b_ + p, lim_ - p);
        if (p >= lim_ || b_[p] == ')') {
          i_ = std::min(p + 1, lim_);
          seen = true;
          continue;
        }
      }
    }
    break;
  }
  if (seen && j_ < lim_) Put('?');
  if (i_ < lim_ && b_[i_] == ')') {
    Put(')');
    i_++;
    closed_ = true;
  }
}

static bool IsValueTerminator(unsigned char c) {
  return IsWord(c) || c == '"' || c == '`' || c == '#' || c == '*' || c == '+' || c == '-' || c == '/' || c == '<' ||
         c == '=' || c == '>' || c == '%' || c == ';';
}

void Normaliser::ValuesList() {
  starts_.push_back(j_);
  Pos d = 1;
  bool empty = true, trailingComma = false;
  while (i_ < lim_) {
    const unsigned char x = b_[i_];
    if (x == '"' && !(flags_ & kAnsiQuotes)) {
      i_ += SkipStringLiteral(b_ + i_, lim_ - i_, '"', '\'', Doubled());
      empty = false;
    } else if (x == '\'') {
      i_ += SkipStringLiteral(b_ + i_, lim_ - i_, '\'', Alternative(), Doubled());
      empty = false;
    } else if (x == '(') {
      d++;
      trailingComma = false;
      i_++;
    } else if (x == ')') {
      if (d == 0) break;
      d--;
      i_++;
    } else if (x == ',') {
      trailingComma = d == 0;
      i_++;
    } else if (x == '/') {
      if (i_ + 2 < lim_ && b_[i_ + 1] == '*')
        i_ += SkipDashStarComment(b_ + i_, lim_ - i_, tags_, nv_, ts_, flags_, comments_).consumed;
      else
        i_++;
    } else if (d > 0) {
      if (!IsSpace(x)) empty = false;
      i_++;
    } else if (IsValueTerminator(x) || (x == '!' && i_ + 1 < lim_ && b_[i_ + 1] == '=')) {
      break;
    } else {
      i_++;
    }
  }
  if (j_ < lim_) {
    if (!empty) Put('?');
    if (j_ < lim_) Put(')');
    if (trailingComma && i_ < lim_) Put(',');
    closed_ = true;
  }
  if (i_ < lim_ && IsSpace(b_[i_ - 1])) Put(' ');
}

// Repeated groups: a group equal to the one before it, which is equal to the one before that,
// is dropped, so a run of equal groups folds to two.
void Normaliser::Fold() {
  if (!ends_.empty() && !starts_.empty()) {
    const Pos k = static_cast<Pos>(ends_.size()), l = static_cast<Pos>(starts_.size());
    for (Pos e = k - 1; e >= std::max<Pos>(0, k - l); e--) {
      const Pos E = ends_[e], S = starts_[e + l - k];
      if (E > 0 && S > E && E + 1 < j_ && 2 * E >= j_ &&
          std::memcmp(b_ + E, b_ + 2 * E - j_, static_cast<size_t>(j_ - E)) == 0) {
        j_ = E;
        ends_.resize(e);
        starts_.resize(e + l - k);
      }
    }
  }
  ends_.push_back(j_);
}

// Replaces out[a..b) with text (never longer) and moves the digest after it up; the recorded
// list positions behind the replaced part move with it.
void Normaliser::Replace(Pos a, Pos b, std::string_view text) {
  const Pos n = static_cast<Pos>(text.size());
  std::memmove(b_ + a + n, b_ + b, static_cast<size_t>(j_ - b));
  std::memcpy(b_ + a, text.data(), text.size());
  const Pos delta = n - (b - a);
  j_ += delta;
  for (Pos* p : {&tableStart_, &tableEnd_, &condStart_, &condEnd_, &selStart_, &selEnd_, &updStart_, &updEnd_, &insStart_}) {
    if (*p >= b) *p += delta;
    else if (*p > a) *p = a + n;
  }
}

void Normaliser::TablesText() {
  if (tableStart_ <= 0) return;
  if (tablesRe_ && !Matches(tablesRe_)) return;
  const std::string t = BuildTablesText(tableNames_, tableTotal_);
  const Pos n = static_cast<Pos>(t.size());
  if (tableEnd_ > tableStart_) {
    if (n < tableEnd_ - tableStart_ && tableEnd_ <= j_) Replace(tableStart_, tableEnd_, t);
  } else if (tableEnd_ == -1 && n < j_ - tableStart_) {
    std::memcpy(b_ + tableStart_, t.data(), t.size());
    j_ = tableStart_ + n;
  }
}

// Closes the current statement: replaces its column list and its conditions as the switches
// say. A list still open at the end of the statement is measured to the end of the digest
// written so far, so that a replacement never makes the digest longer.
void Normaliser::CloseStatement() {
  bool columnsDone = false;
  if (selStart_ > 0 && selStart_ < selEnd_) {
    columnsDone = true;
    if (!(selectRe_ && !Matches(selectRe_)) && selEnd_ <= j_) Replace(selStart_, selEnd_, " <columns> ");
  } else if (updStart_ > 0 && updStart_ < updEnd_) {
    columnsDone = true;
    if (!(updateRe_ && !Matches(updateRe_)) && updEnd_ <= j_) Replace(updStart_, updEnd_, " <columns> ");
  }
  if (!columnsDone && open_ != OpenList::kNone && !closedByParen_) {
    const Pos h = open_ == OpenList::kSelect ? selStart_ : updStart_;
    auto strips = [&](Pos start, bool sw, const Regexp* re) { return start > 0 && (sw || (re && Matches(re))); };
    if (h > 0 && h <= j_ &&
        (strips(insStart_, insertSw_, insertRe_) || strips(selStart_, selectSw_, selectRe_) ||
         strips(updStart_, updateSw_, updateRe_))) {
      if (j_ - h < 10) {
        j_ = h;
      } else {
        std::memcpy(b_ + h, " <columns>", 10);
        j_ = h + 10;
      }
    }
  }
  if (condStart_ > 0) {
    const Pos s = condStart_, e = condEnd_;
    if (whereRe_ && !Matches(whereRe_)) {
      // Nothing is replaced.
    } else if (e > s) {
      if (e - s > 14 && e <= j_) Replace(s, e, " <conditions> ");
    } else if (j_ - s > 13) {
      std::memcpy(b_ + s, " <conditions>", 13);
      j_ = s + 13;
    }
  }
  selStart_ = selEnd_ = updStart_ = updEnd_ = insStart_ = condStart_ = condEnd_ = -1;
}

Outcome Normaliser::Finish(bool restNonEmpty) {
  Outcome r;
  if (lim_ == 0) return r;
  r.consumed = i_ - 1;
  if (end_ == End::kStopInsert) {
    r.len = j_;
    r.stop = true;
    if (!inner_) r.verb = GetVerb(b_, j_);
    return r;
  }
  if (end_ == End::kChain && restNonEmpty) {
    PutText(std::string_view(";...", static_cast<size_t>(std::min<Pos>(4, lim_ - j_))));
    truncated_ = true;
  }
  TablesText();
  CloseStatement();
  while (j_ > 0 && (b_[j_ - 1] == ' ' || b_[j_ - 1] == ';')) j_--;
  r.stop = end_ == End::kStopSub;
  if (inner_) {
    r.len = j_;
    r.closedByParen = closedByParen_;
    return r;
  }
  r.verb = GetVerb(b_, j_);
  Pos cut = j_;
  std::string_view d(b_, j_);
  for (const std::string& m : digestCutMarkers) {
    size_t x = d.find(m);
    if (x != std::string_view::npos && static_cast<Pos>(x) < cut) cut = static_cast<Pos>(x + m.size());
  }
  r.len = cut;
  r.truncated = truncated_;
  return r;
}

}  // namespace
}  // namespace internal

DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters) {
  using internal::Normaliser;
  using internal::Outcome;
  using internal::Pos;
  const std::string_view delims = delimiters.size() == 2 ? delimiters : std::string_view(defaultDelimiters);
  const char nv = delims.size() > 0 ? delims[0] : '=', ts = delims.size() > 1 ? delims[1] : ' ';
  DigestResult res;
  char* const base = query.data();
  // The statements of a ";"-chain: each one waits for the digest of the text after it.
  Normaliser first(base, static_cast<Pos>(query.size()), flags, false, 0, nv, ts, res.comments);
  std::vector<std::unique_ptr<Normaliser>> rest;
  Normaliser* last = &first;
  char* lastBase = base;
  while (last->Scan()) {
    char* restBase = lastBase + last->ChainRest();
    rest.push_back(std::make_unique<Normaliser>(restBase, last->cutLength() - last->ChainRest(), last->flags(), false,
                                                0, nv, ts, res.comments));
    last = rest.back().get();
    lastBase = restBase;
  }
  Outcome out;
  for (size_t k = rest.size(); k-- > 0;) out = rest[k]->Finish(k + 1 < rest.size() && out.len > 0);
  out = first.Finish(!rest.empty() && out.len > 0);
  res.tags = std::move(first.tags());
  for (auto& norm : rest) {
    std::vector<Tag>& t = norm->tags();
    res.tags.insert(res.tags.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
  }
  if (!res.comments.empty()) res.comments += "*/";
  Pos len = out.len;
  res.truncated = out.truncated;
  if (maxDigestLen > 0 && len > maxDigestLen && !(flags & kNoLengthLimits)) {
    len = maxDigestLen;
    res.truncated = true;
  }
  res.digest = std::string_view(base, static_cast<size_t>(len));
  res.verb = std::move(out.verb);
  return res;
}

namespace cstar {
DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters) {
  return Digest(query, flags | kCstar, delimiters);
}
}  // namespace cstar

}  // namespace ks::digest
