// What one digest call knows about where a strip expression can match in the call's buffer
// (internal to the package). The rules ask about the digest written so far at every statement's
// end and about the whole buffer at every parenthesis of an INSERT, and a subquery's digest is
// asked about again inside every statement around it: searched in full each time, that reads a
// text once per question, quadratic in its length. The memo lets a question search only near what
// changed since an earlier one.
//
// It keeps clean stretches of the buffer, where no match lies with its span and its context (for
// an expression that sees around it, the byte on each side) inside the stretch; a stretch that
// began or ended a text asked about also knows that no match seeing that end of the text lies in
// it. And it keeps a few matches found, with the text they were found in. A write forgets what it
// touches; a copy carries what was known about its source to its destination.
//
// A match not known before must then have its span within the expression's reach of a changed
// byte, a border between stretches or an end of the text: only those windows are searched. An
// expression without a bound on its reach is searched over the whole text instead, whenever
// anything in it is not known; those searches read at most the budget in one call, and past it
// the expression answers as it last did.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest/scan.h"

namespace ks::digest::internal {

class MatchMemo {
 public:
  MatchMemo(const Regexp* re, Pos budget);
  const Regexp* expression() const { return re_; }

  // The buffer's bytes [p, q) may have changed.
  void Written(Pos p, Pos q);
  // The bytes [dst, dst + n) now hold what [src, src + n) held before; what was known about the
  // rest of the source, up to forget, is dropped (a subquery's digest is asked about again where
  // it was copied to).
  void Copied(Pos src, Pos dst, Pos n, Pos forget);
  // Whether the expression matches the text base[a..b) (a and b are positions in the buffer that
  // starts at base). exact is set false when the answer is the last one given, the budget spent.
  bool Matches(const char* base, Pos a, Pos b, bool& exact);

 private:
  struct Stretch {
    Pos end;
    bool fromStart, toEnd;  // no match seeing a text's start at the stretch's start, or end at its end
  };
  // In the text [ta, tb), a match lies within [ws, we).
  struct Hit {
    Pos ta, tb, ws, we;
  };
  void AddClean(Pos c, Pos d, bool fromStart, bool toEnd);
  // The leftmost match within text[ws..we) (offsets into text), as FindWithin gives it.
  std::optional<std::pair<size_t, size_t>> Search(std::string_view text, size_t ws, size_t we);
  void AddHit(const Hit& h);
  bool Holds(const Hit& h, Pos a, Pos b) const;
  // The bytes a hit's match and its context occupy.
  std::pair<Pos, Pos> Occupied(const Hit& h) const;

  const Regexp* re_;
  Pos reach_;  // the longest match, or -1: no bound
  Pos side_;   // 1 when a match may see the byte beside it
  Pos budget_;
  bool last_ = false;
  std::map<Pos, Stretch> clean_;  // by start; disjoint
  std::vector<Hit> hits_;
  std::vector<std::pair<Pos, Pos>> windows_, moved_;
  std::vector<Hit> movedHits_;
  // The last short window searched: its bytes with the one on each side, whether it began or
  // ended its text, and its answer (offsets from its start). A window's answer depends on no more.
  std::string lastBytes_;
  bool lastAtStart_ = false, lastAtEnd_ = false;
  std::optional<std::pair<size_t, size_t>> lastAnswer_;
};

}  // namespace ks::digest::internal
