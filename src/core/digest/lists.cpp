// Structure: plain groups, IN and VALUES lists, PostgreSQL arrays, subqueries (a nested
// normaliser) and the folding of repeated groups.
#include <algorithm>
#include <cstring>

#include "core/digest/normaliser.h"

namespace ks::digest::internal {

namespace {

bool IsValueTerminator(unsigned char c) {
  return IsWord(c) || c == '"' || c == '`' || c == '#' || c == '*' || c == '+' || c == '-' || c == '/' || c == '<' ||
         c == '=' || c == '>' || c == '%' || c == ';';
}

}  // namespace

void Normaliser::Subquery(Pos w, Pos wordStart) {
  SetJ(w);
  i_ = wordStart;
  Flush();
  std::memcpy(b_ + i_, "select", 6);
  if (call_.Remembers()) call_.Written(At() + i_, At() + i_ + 6);
  const Pos start = i_;
  Normaliser sub(b_ + start, cut_ - start, flags_, true, nesting_ + 1, nv_, ts_, call_);
  sub.Scan();
  Outcome r = sub.Finish();
  RecordTable("...");
  const Pos end = start + r.consumed + 1;
  if (j_ + r.len <= lim_) {
    CopyIn(start, r.len, end);
    if (j_ < lim_ && r.closedByParen) {
      Put(')');
      depth_--;
      closed_ = true;
    }
  } else if (j_ <= lim_) {
    std::string_view inner(b_ + start, std::min(r.len, lim_ - j_ + 1));
    size_t sp = inner.rfind(' ');
    if (sp != std::string_view::npos) CopyIn(start, static_cast<Pos>(sp + 1), end);
  }
  i_ = end;
  if (r.stop) end_ = End::kStopSub;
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
    // Every list's opening below ends in "n(", " (", "e(", "s(" or "d(": before any other byte
    // the parenthesis opens a plain group, and none of the openings need be compared.
    const char before = j_ > 1 ? b_[j_ - 2] : 0;
    const bool list = before == 'n' || before == ' ' || before == 'e' || before == 's' || before == 'd';
    if (list && ((j_ > 4 && OutEndsWith("in(") && !IsWord(b_[j_ - 4])) ||
                 (j_ > 5 && OutEndsWith("in (") && !IsWord(b_[j_ - 5]))))
      return InList();
    if (list && ((j_ > 6 && OutEndsWith("value(") && !IsWord(b_[j_ - 7])) ||
                 (j_ > 7 && OutEndsWith("values(") && !IsWord(b_[j_ - 8])) ||
                 (j_ > 7 && OutEndsWith("value (") && !IsWord(b_[j_ - 8])) ||
                 (j_ > 8 && OutEndsWith("values (") && !IsWord(b_[j_ - 9])) || (j_ > 6 && OutEndsWith("field(")) ||
                 (j_ > 7 && OutEndsWith("field ("))))
      return ValuesList();
    PushStart();
    SkipSpaceAt();
    depth_++;
    return;
  }
  if (c == ')') {
    if (j_ > 1 && b_[j_ - 2] == ' ') {
      Mark(j_ - 2);
      b_[j_ - 2] = ')';
      SetJ(j_ - 1);
    }
    if (inner_ && depth_ == 0) {
      SetJ(j_ - 1);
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
      Mark(j_ - 2);
      b_[j_ - 2] = static_cast<char>(c);
      SetJ(j_ - 1);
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

void Normaliser::InList() {
  PushStart();
  bool seen = false;
  const bool pgsql = flags_ & kPgsql;
  while (i_ < lim_) {
    SkipSpaceAt();
    if (i_ >= lim_) break;
    const unsigned char x = b_[i_];
    if (x == '/' && i_ + 1 < lim_ && b_[i_ + 1] == '*') {
      i_ += SkipDashStarComment(b_ + i_, lim_ - i_, call_.tags, call_.maxTags, nv_, ts_, flags_, call_.comments).consumed;
      continue;
    }
    if (IsLetter(x)) {
      Pos n = SkipWord(b_ + i_, lim_ - i_);
      if (!seen && n == 6 && i_ + n < lim_ && EqualFold(b_ + i_, n, "select") && nesting_ < kMaxNesting) {
        const Pos start = i_;
        Flush();
        Normaliser sub(b_ + start, cut_ - start, flags_, true, nesting_ + 1, nv_, ts_, call_);
        sub.Scan();
        Outcome r = sub.Finish();
        if (j_ + r.len <= lim_) {
          CopyIn(start, r.len, start + r.consumed + 1);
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

void Normaliser::ValuesList() {
  PushStart();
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
        i_ += SkipDashStarComment(b_ + i_, lim_ - i_, call_.tags, call_.maxTags, nv_, ts_, flags_, call_.comments).consumed;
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
// is dropped, so a run of equal groups folds to two. Only the last kFoldWindow group ends are
// tried: a repeated run whose unit closes more groups than that is left as it is. Without the
// bound every closing parenthesis walked all earlier group ends, and a statement of nested or
// different groups took time quadratic in its length.
void Normaliser::PushStart() {
  if (!starts_.empty() && j_ < starts_.back()) startsInOrder_ = false;
  starts_.push_back(j_);
}

void Normaliser::Fold() {
  if (!ends_.empty() && !starts_.empty()) {
    const Pos k = static_cast<Pos>(ends_.size()), l = static_cast<Pos>(starts_.size());
    const Pos last = std::max<Pos>({0, k - l, k - kFoldWindow});
    // With both lists in order, no group starts after the earliest end tried when the latest
    // start does not: then no group can fold (the closing parentheses of nested groups).
    if (startsInOrder_ && endsInOrder_ && starts_.back() <= ends_[last]) {
      PushEnd();
      return;
    }
    // (Shrinking the lists keeps their storage: the pointers stay valid.)
    const Pos* ends = ends_.data();
    const Pos* starts = starts_.data();
    const Pos off = l - k;
    Pos j = j_;
    for (Pos e = k - 1; e >= last; e--) {
      const Pos E = ends[e];
      if (starts[e + off] > E && E > 0 && E + 1 < j && 2 * E >= j &&
          std::memcmp(b_ + E, b_ + 2 * E - j, static_cast<size_t>(j - E)) == 0) {
        j = E;
        ends_.resize(e);
        starts_.resize(e + l - k);
      }
    }
    if (j < j_) SetJ(j);
  }
  PushEnd();
}

void Normaliser::PushEnd() {
  if (!ends_.empty() && j_ < ends_.back()) endsInOrder_ = false;
  ends_.push_back(j_);
}

}  // namespace ks::digest::internal
