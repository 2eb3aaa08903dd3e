// Statement stripping: the keyword state after each word, the INSERT rules, closing a
// statement (column and condition lists) and the tables text.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/digest/normaliser.h"

namespace ks::digest::internal {

// Takes the word at b_[w..j_), empty when j_ is not past w. Starts are recorded as j_, after a
// keyword, and ends as w, before one, so the keywords themselves survive a replacement. The table,
// condition, select and update trackers each stop once their end is set.
void Normaliser::Keywords(Pos w) {
  const std::string_view word = j_ > w ? std::string_view(b_ + w, j_ - w) : std::string_view();
  auto oneOf = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
  };
  if ((tablesSw_ || tablesRe_) && tableEnd_ == -1 && !word.empty()) {
    if (!seenSelect_) {
      if (word == "select") seenSelect_ = true;
    } else if (!expectTable_ && (word == "from" || word == "join")) {
      // Kept from the first "from" or "join", so one range covers all joined tables up to the
      // closing keyword.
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
  // For selStart_ and updStart_, -1 means not found yet, 0 means given up, and a positive value is
  // where the list begins.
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
        // Lets the search for "select" go on past the words after "explain"; without it, any other
        // first word turns the select rule off.
        explainSeen_ = true;
      } else if (!explainSeen_) {
        selectSw_ = false;
        selectRe_ = nullptr;
      }
    } else if (depth_ == selDepth_ && word == "from") {
      // A "from" at another depth belongs to a subquery and is passed over. " <columns> " takes 11
      // bytes, so a list must have at least 12 to be replaced: in "select a, b from t" it runs
      // from 6 to 12 and stays.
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
        // Moves the start from behind "update" to behind "set", so the table name stays and only
        // the assignments are replaced.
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
      if (!insertSw_ && !InsertMatches()) {
        insertRe_ = nullptr;
      } else {
        // The text is left out when its 10 bytes do not fit before cut_; reading ends either way.
        if (cut_ >= j_ + 10) PutText(" <columns>");
        i_ = lim_;
        end_ = End::kLimit;
      }
    }
  }
}

void Normaliser::RecordTable(std::string_view name) {
  if ((tablesSw_ || tablesRe_) && tableEnd_ == -1 && expectTable_) {
    tableNames_.emplace_back(name);
    tableTotal_ += static_cast<Pos>(name.size());
    expectTable_ = false;
  }
}

bool Normaliser::Matches(const Regexp* re) {
  Flush();
  return call_.Matches(re, At(), At() + j_);
}

bool Normaliser::InsertMatches() {
  Flush();
  // The range runs to lim_, where reading ends, and not to j_ as in Matches.
  return call_.Matches(insertRe_, At(), At() + lim_);
}

bool Normaliser::InsertRuleAtParen() {
  if (insStart_ <= 0) return false;
  if (!insertSw_ && !(insertRe_ && InsertMatches())) return false;
  if (lim_ >= j_ + 4) PutText("...)");
  end_ = End::kStopInsert;
  return true;
}

// Replaces out[a..b) with text (never longer) and moves the digest after it up; the recorded
// list positions behind the replaced part move with it.
void Normaliser::Replace(Pos a, Pos b, std::string_view text) {
  const Pos n = static_cast<Pos>(text.size());
  Mark(a);
  std::memmove(b_ + a + n, b_ + b, static_cast<size_t>(j_ - b));
  std::memcpy(b_ + a, text.data(), text.size());
  const Pos delta = n - (b - a);
  SetJ(j_ + delta);
  // With a = 6, b = 30 and 11 bytes of text, delta is -13: a position at 30 moves to 17, one at 20
  // also lands on 17, and one at 6 stays. Unset positions (-1) lie below a and stay too.
  for (Pos* p :
       {&tableStart_, &tableEnd_, &condStart_, &condEnd_, &selStart_, &selEnd_, &updStart_, &updEnd_, &insStart_}) {
    if (*p >= b) *p += delta;
    else if (*p > a) *p = a + n;
  }
}

void Normaliser::TablesText() {
  if (tableStart_ <= 0) return;
  if (tablesRe_ && !Matches(tablesRe_)) return;
  const std::string t = BuildTablesText(tableNames_, tableTotal_);
  const Pos n = static_cast<Pos>(t.size());
  // A closed range keeps the digest after it; an open one is overwritten and the digest ends
  // there. Both need the new text to be shorter.
  if (tableEnd_ > tableStart_) {
    if (n < tableEnd_ - tableStart_ && tableEnd_ <= j_) Replace(tableStart_, tableEnd_, t);
  } else if (tableEnd_ == -1 && n < j_ - tableStart_) {
    Mark(tableStart_);
    std::memcpy(b_ + tableStart_, t.data(), t.size());
    SetJ(tableStart_ + n);
  }
}

// Closes the current statement: replaces its column list and its conditions as the switches
// say. A list still open at the end of the statement is measured to the end of the digest
// written so far, so that a replacement never makes the digest longer.
void Normaliser::CloseStatement() {
  bool columnsDone = false;
  if (selStart_ > 0 && selStart_ < selEnd_) {
    // Set even when the regexp does not match, so the open-list branch below leaves this list
    // alone.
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
      Mark(h);
      // Nothing follows an open list, so the text has no closing blank. With h = 6, a digest of 14
      // bytes is cut to 6 and one of 40 ends at 16.
      if (j_ - h < 10) {
        SetJ(h);
      } else {
        std::memcpy(b_ + h, " <columns>", 10);
        SetJ(h + 10);
      }
    }
  }
  if (condStart_ > 0) {
    // Read only now, since replacing the columns may have shifted both.
    const Pos s = condStart_, e = condEnd_;
    if (whereRe_ && !Matches(whereRe_)) {
      // Nothing is replaced.
    } else if (e > s) {
      if (e - s > 14 && e <= j_) Replace(s, e, " <conditions> ");
    } else if (j_ - s > 13) {
      Mark(s);
      std::memcpy(b_ + s, " <conditions>", 13);
      SetJ(s + 13);
    }
  }
  // The table positions and the switches are not reset here.
  selStart_ = selEnd_ = updStart_ = updEnd_ = insStart_ = condStart_ = condEnd_ = -1;
}

}  // namespace ks::digest::internal
