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
// byte, a border between stretches or an end of the text: only those windows are searched.
//
// An expression without a bound on its reach has no such windows: a match may start anywhere
// before the bytes that made it. For it the memo keeps, per text asked about (by its start), how
// far no match ends and the first match's end. A match ending at e depends on no byte past the
// one at e (RE2 looks at most at the byte right after a match), so what held for the ends before
// the first changed byte still holds: a question whose text changed only past the first match's
// end is answered at once. Otherwise a search is needed only when the literals that a match holds
// occur (each literal has a memo of its own, of bounded reach), and it looks only for a match
// ending where no match ended before: when that is near the end of the text, RE2 reads the text
// backwards from its end only as far as such a match could still start (Regexp::MatchesNearEnd);
// else it searches the text from its start. The first end of a match found is then found by
// doubling a length from where no match ended and a binary search between the last two. Every
// search is paid as the length of the text it is given, from a budget (BudgetFor); past it the
// expression answers as it last did.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest/scan.h"
#include "core/hook.h"

namespace ks::digest::internal {

// The length up to which the searches' budget has room for a search of the whole text at every
// byte (MatchMemo::BudgetFor): 64 KiB. Tests override it to reach the budget with a short text.
inline core::Hook<Pos()> exactUpTo{[] { return Pos{64 << 10}; }};

class MatchMemo {
 public:
  MatchMemo(const Regexp* re, Pos budget);
  // The bytes that the searches of an expression without a bound on its reach may read in a call
  // on n bytes: 4 n + 1 MiB + min(n, 64 KiB)². Up to 64 KiB that is room for a search of the whole
  // text at every byte read (a question that searches comes at a ";", at an end, or at a "(" of an
  // INSERT, after a byte was written), so the digests of those texts are exact.
  static Pos BudgetFor(Pos n) {
    const Pos m = std::min<Pos>(n, exactUpTo());
    return 4 * n + (1 << 20) + m * m;
  }
  const Regexp* expression() const { return re_; }

  // The buffer's bytes [p, q) may have changed.
  void Written(Pos p, Pos q);
  // The bytes [dst, dst + n) now hold what [src, src + n) held before; what was known about the
  // rest of the source, up to forget, is dropped (a subquery's digest is asked about again where
  // it was copied to).
  void Copied(Pos src, Pos dst, Pos n, Pos forget);
  // Nothing more will be asked about the bytes [p, q), nor about a text that starts there.
  void Forget(Pos p, Pos q);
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

  // What is known about one text asked about, for an expression without a bound on its reach.
  // Positions are the buffer's.
  struct Text {
    Pos a = 0, b = 0;        // the text [a, b) last asked about
    Pos lo = kFar, hi = -1;  // the bytes written since, within [lo, hi)
    Pos clean = 0;           // no match ends before it
    Pos first = -1;          // the first match's end, or -1: none known

    // The buffer's bytes [p, q) may have changed: those of the text's own (from a on) count.
    void Written(Pos p, Pos q) {
      if (q <= a || q <= p) return;
      lo = std::min(lo, std::max(p, a));
      hi = std::max(hi, q);
    }
  };
  static constexpr Pos kFar = PTRDIFF_MAX;
  static constexpr size_t kTexts = 80;  // a subquery's text per nesting level, and a few more
  static constexpr Pos kShort = 1024;   // a text searched without asking about its literals
  bool UnboundedMatches(const char* base, Pos a, Pos b, bool& exact);
  // Whether the literals that occur in base[a..b) allow a match.
  bool MayHold(const char* base, Pos a, Pos b);
  // Takes a search of that many bytes from the budget; false, taking nothing, when it is spent.
  bool Pay(Pos bytes);
  // Whether a match lies within base[t.a..m) of the text t, paid from the budget; nullopt when
  // the budget is spent.
  std::optional<bool> Within(const char* base, const Text& t, Pos m);
  // Whether a match of the text base[t.a..y) ends in its last NearEnd() bytes, paid from the
  // budget as a search of that text; nullopt when the budget is spent.
  std::optional<bool> NearEnd(const char* base, const Text& t, Pos y);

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
  std::vector<Text> texts_;  // the latest asked last
  // One memo per literal that a match needs: whether a text holds it is a question of bounded reach.
  std::vector<MatchMemo> literals_;
  std::vector<int> present_;
  // The last short text searched from its start, and its first match's end (from its start; -1:
  // none; -2: no text yet).
  std::string lastText_;
  Pos lastFirst_ = -2;
  // The literals that occurred at the last question, and whether a match may then exist.
  std::vector<int> mayFor_ = {-1};
  bool may_ = true;
};

}  // namespace ks::digest::internal
