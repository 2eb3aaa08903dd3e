// The strip expressions' memo: clean stretches, matches found, and the windows a question searches.
#include "core/digest/memo.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace ks::digest::internal {

namespace {
constexpr size_t kHits = 8;
}  // namespace

MatchMemo::MatchMemo(const Regexp* re, Pos budget)
    : re_(re), reach_(static_cast<Pos>(re->Reach())), side_(re->SeesAround() ? 1 : 0), budget_(budget) {
  for (const auto& lit : re->Literals()) literals_.emplace_back(lit.get(), 0);
}

std::pair<Pos, Pos> MatchMemo::Occupied(const Hit& h) const {
  return {std::max(h.ta, h.ws - side_), std::min(h.tb, h.we + side_)};
}

void MatchMemo::Written(Pos p, Pos q) {
  if (q <= p) return;
  if (reach_ < 0) {
    for (MatchMemo& l : literals_) l.Written(p, q);
    // Bytes before a text's start are none of its own: RE2 sees the text alone.
    for (Text& t : texts_) t.Written(p, q);
    return;
  }
  if (!hits_.empty()) {
    std::erase_if(hits_, [&](const Hit& h) {
      auto [a, b] = Occupied(h);
      return a < q && b > p;
    });
  }
  if (clean_.empty() || clean_.rbegin()->second.end <= p) return;  // the usual: written past all that is known
  auto it = clean_.lower_bound(p);
  if (it != clean_.begin() && std::prev(it)->second.end > p) --it;
  while (it != clean_.end() && it->first < q) {
    const Stretch s = it->second;
    if (it->first < p) {
      it->second.end = p;
      it->second.toEnd = false;
      ++it;
    } else {
      it = clean_.erase(it);
    }
    if (s.end > q) {
      clean_.emplace_hint(it, q, Stretch{s.end, false, s.toEnd});
      break;
    }
  }
}

// Two stretches that overlap by more than the longest context a match can have are one: a match
// inside their union lies inside one of them. Otherwise the older one is cut back. A flag for an
// end of text at a stretch's end survives the merge when no match seeing that end can reach past
// the stretch.
void MatchMemo::AddClean(Pos c, Pos d, bool fromStart, bool toEnd) {
  if (d <= c) return;
  const Pos context = reach_ + 2 * side_, edge = reach_ + side_;
  const Pos len = d - c;
  auto it = clean_.lower_bound(c);
  if (it != clean_.begin() && std::prev(it)->second.end > c) --it;
  while (it != clean_.end() && it->first < d) {
    const Pos a = it->first;
    const Stretch s = it->second;
    if (a == c && s.end <= d) {
      // The same start: the node is reused once the rest is merged.
      auto next = std::next(it);
      while (next != clean_.end() && next->first < d) {
        if (next->second.end > d) break;
        next = clean_.erase(next);
      }
      if (next == clean_.end() || next->first >= d) {
        it->second = Stretch{d, fromStart, toEnd};
        return;
      }
      it = clean_.erase(it);
    } else if (a >= c && s.end <= d) {
      it = clean_.erase(it);
    } else if (a <= c && s.end >= d) {
      return;  // nothing new but, perhaps, a flag
    } else if (a < c) {
      it = clean_.erase(it);
      if (s.end - c > context) {
        fromStart = s.fromStart && s.end - a > edge;
        toEnd = toEnd && len > edge;
        c = a;
      } else {
        clean_.emplace(a, Stretch{c, s.fromStart, false});
      }
    } else {
      it = clean_.erase(it);
      if (d - a > context) {
        toEnd = s.toEnd && s.end - a > edge;
        fromStart = fromStart && len > edge;
        d = s.end;
      } else {
        clean_.emplace(d, Stretch{s.end, false, s.toEnd});
      }
    }
  }
  clean_.emplace(c, Stretch{d, fromStart, toEnd});
}

void MatchMemo::AddHit(const Hit& h) {
  if (hits_.size() == kHits) hits_.erase(hits_.begin());
  hits_.push_back(h);
}

bool MatchMemo::Holds(const Hit& h, Pos a, Pos b) const {
  if (h.ws < a || h.we > b) return false;
  // A match that may see an end of the text it was found in holds only in a text with that end.
  if (h.ws - side_ < h.ta ? a != h.ta : h.ws - side_ < a) return false;
  if (h.we + side_ > h.tb ? b != h.tb : h.we + side_ > b) return false;
  return true;
}

void MatchMemo::Copied(Pos src, Pos dst, Pos n, Pos forget) {
  if (n <= 0) return;
  if (reach_ < 0) {
    // The texts that started in the source (the subquery's own) are asked about no more.
    for (MatchMemo& l : literals_) l.Copied(src, dst, n, forget);
    std::erase_if(texts_, [&](const Text& t) { return t.a >= src && t.a < forget; });
    for (Text& t : texts_) {
      t.Written(std::max(src, dst + n), forget);
      t.Written(dst, dst + n);
    }
    return;
  }
  const Pos shift = dst - src;
  moved_.clear();
  auto it = clean_.lower_bound(src);
  if (it != clean_.begin() && std::prev(it)->second.end > src) --it;
  for (; it != clean_.end() && it->first < src + n; ++it)
    moved_.emplace_back(std::max(it->first, src) + shift, std::min(it->second.end, src + n) + shift);
  movedHits_.clear();
  for (const Hit& h : hits_) {
    auto [a, b] = Occupied(h);
    if (a == h.ws - side_ && b == h.we + side_ && a >= src && b <= src + n)
      movedHits_.push_back({a + shift, b + shift, h.ws + shift, h.we + shift});
  }
  Written(std::max(src, dst + n), forget);
  Written(dst, dst + n);
  for (auto [a, b] : moved_) AddClean(a, b, false, false);
  for (const Hit& h : movedHits_) AddHit(h);
}

void MatchMemo::Forget(Pos p, Pos q) {
  if (reach_ < 0) {
    std::erase_if(texts_, [&](const Text& t) { return t.a >= p && t.a < q; });
    for (MatchMemo& l : literals_) l.Forget(p, q);
  }
  Written(p, q);
}

std::optional<std::pair<size_t, size_t>> MatchMemo::Search(std::string_view text, size_t ws, size_t we) {
  if (we - ws > 256) return re_->FindWithin(text, ws, we);
  const size_t cs = ws > 0 ? ws - 1 : 0, ce = std::min(text.size(), we + 1);
  const std::string_view bytes = text.substr(cs, ce - cs);
  const bool atStart = ws == 0, atEnd = we == text.size();
  if (bytes == lastBytes_ && atStart == lastAtStart_ && atEnd == lastAtEnd_) {
    if (!lastAnswer_) return std::nullopt;
    return std::make_pair(lastAnswer_->first + ws, lastAnswer_->second + ws);
  }
  auto m = re_->FindWithin(text, ws, we);
  lastBytes_.assign(bytes);
  lastAtStart_ = atStart;
  lastAtEnd_ = atEnd;
  lastAnswer_.reset();
  if (m) lastAnswer_.emplace(m->first - ws, m->second - ws);
  return m;
}

bool MatchMemo::Matches(const char* base, Pos a, Pos b, bool& exact) {
  if (reach_ < 0) return UnboundedMatches(base, a, b, exact);
  exact = true;
  for (const Hit& h : hits_)
    if (Holds(h, a, b)) return true;
  // The windows: each place where a match not excluded by what is known may touch, widened by
  // the reach and the context on both sides.
  windows_.clear();
  auto trouble = [&](Pos lo, Pos hi) {
    const Pos ws = std::max(a, lo - reach_ - side_), we = std::min(b, hi + reach_ + side_);
    if (windows_.empty() || ws > windows_.back().second) windows_.emplace_back(ws, we);
    else windows_.back().second = std::max(windows_.back().second, we);
  };
  auto it = clean_.lower_bound(a);
  if (it != clean_.begin() && std::prev(it)->second.end > a) --it;
  if (a == b || it == clean_.end() || it->first >= b) {
    trouble(a, std::max(b, a + 1));
  } else {
    if (it->first > a) trouble(a, it->first);
    else if (side_ && !(it->first == a && it->second.fromStart)) trouble(a, a + 1);
    Pos end = -1;
    bool toEnd = false;
    for (; it != clean_.end() && it->first < b; ++it) {
      const Pos start = std::max(it->first, a);
      if (end >= 0) trouble(end, std::max(start, end + 1));
      end = it->second.end;
      toEnd = it->second.toEnd;
    }
    if (end < b) trouble(end, b);
    else if (side_ && !(end == b && toEnd)) trouble(b, b + 1);
  }
  const std::string_view text(base + a, static_cast<size_t>(b - a));
  for (size_t k = 0; k < windows_.size(); k++) {
    const auto [ws, we] = windows_[k];
    auto m = Search(text, static_cast<size_t>(ws - a), static_cast<size_t>(we - a));
    if (!m) continue;
    const Pos s = a + static_cast<Pos>(m->first), e = a + static_cast<Pos>(m->second);
    for (size_t x = 0; x < k; x++) {
      const auto [cs, ce] = windows_[x];
      AddClean(cs, ce, cs == a, ce == b);
    }
    AddClean(ws, s, ws == a, false);
    AddHit({a, b, s, e});
    return true;
  }
  if (!windows_.empty()) AddClean(a, b, true, true);
  return false;
}

bool MatchMemo::Pay(Pos bytes) {
  const Pos cost = std::max<Pos>(bytes, 1);
  if (cost > budget_) return false;
  budget_ -= cost;
  return true;
}

std::optional<bool> MatchMemo::Within(const char* base, const Text& t, Pos m) {
  if (!Pay(m - t.a)) return std::nullopt;
  return re_->MatchesWithin(std::string_view(base + t.a, static_cast<size_t>(t.b - t.a)), 0,
                            static_cast<size_t>(m - t.a));
}

std::optional<bool> MatchMemo::NearEnd(const char* base, const Text& t, Pos y) {
  if (!Pay(y - t.a)) return std::nullopt;
  return re_->MatchesNearEnd(std::string_view(base + t.a, static_cast<size_t>(y - t.a)));
}

bool MatchMemo::MayHold(const char* base, Pos a, Pos b) {
  present_.clear();
  for (size_t k = 0; k < literals_.size(); k++) {
    bool known;
    if (literals_[k].Matches(base, a, b, known)) present_.push_back(static_cast<int>(k));
  }
  if (present_ != mayFor_) {
    mayFor_ = present_;
    may_ = re_->MayMatch(present_);
  }
  return may_;
}

bool MatchMemo::UnboundedMatches(const char* base, Pos a, Pos b, bool& exact) {
  exact = true;
  auto it = std::find_if(texts_.begin(), texts_.end(), [&](const Text& t) { return t.a == a; });
  if (it == texts_.end()) {
    if (texts_.size() == kTexts) texts_.erase(texts_.begin());
    Text t;
    t.a = t.b = t.clean = a;
    texts_.push_back(t);
  } else {
    std::rotate(it, it + 1, texts_.end());
  }
  Text& t = texts_.back();
  // What changed since the text was last asked about: the bytes written, and its end when it
  // moved (a match ending at the old end may have seen the end of the text).
  Pos lo = t.lo, hi = t.hi;
  if (b != t.b) {
    lo = std::min({lo, b, t.b});
    hi = std::max({hi, b, t.b});
  }
  t.lo = kFar;
  t.hi = -1;
  t.b = b;
  if (lo < hi) {
    if (t.first >= lo) {
      t.clean = lo;
      t.first = -1;
    } else if (t.first < 0) {
      t.clean = std::min(t.clean, lo);
    }
  }
  if (t.first >= 0) return last_ = true;
  if (t.clean > b) return last_ = false;
  // A short text is searched at once: asking about its literals would take longer.
  if (b - a > kShort && !MayHold(base, a, b)) {
    t.clean = b + 1;
    return last_ = false;
  }
  // A short text the same as the last one searched has the same first match: RE2 sees the text
  // alone (statements of a chain, a subquery repeated).
  const std::string_view bytes(base + a, static_cast<size_t>(b - a));
  const bool cache = b - a <= kShort;
  if (cache && lastFirst_ >= -1 && bytes == lastText_) {
    if (lastFirst_ < 0) {
      t.clean = b + 1;
      return last_ = false;
    }
    t.first = t.clean = a + lastFirst_;
    return last_ = true;
  }
  // A match not known before ends at clean or after. When that is within the tail's length of the
  // end (Regexp::NearEnd), RE2 reads the text backwards from its end; otherwise it searches the
  // text from its start. An expression blind to what follows a match is also read in steps of the
  // tail's length, each a text cut after it: each is paid as a search of the whole text, so there
  // are at most 8 and one per tail's length of the bytes changed since the text was last asked
  // about (one after the single byte an INSERT's "(" writes).
  std::optional<bool> any;
  Pos ok = b;
  const Pos k = re_->NearEnd();
  Pos steps = 1;
  if (k > 0 && re_->EndBlind() && lo < hi) steps = std::clamp<Pos>((hi - lo + k - 1) / k, 1, 8);
  if (k > 0 && b - t.clean <= steps * k) {
    for (Pos y = std::min(b, t.clean + k);; y = std::min(b, y + k)) {
      any = NearEnd(base, t, y);
      if (!any || *any || y == b) {
        ok = y;
        break;
      }
    }
  } else {
    any = Within(base, t, b);
  }
  if (!any) {
    exact = false;
    return last_;
  }
  if (!*any) {
    t.clean = b + 1;
    if (cache) lastText_.assign(bytes), lastFirst_ = -1;
    return last_ = false;
  }
  // The first match's end: the least m at which a match lies within [a, m). None does below
  // clean, one does at ok. Near clean, for an expression blind to what follows a match, that is
  // whether one ends in the last bytes of the text cut at m.
  auto within = [&](Pos m) {
    return k > 0 && re_->EndBlind() && m - t.clean <= k ? NearEnd(base, t, m) : Within(base, t, m);
  };
  const Pos from = t.clean - 1;
  Pos fail = from;
  for (Pos step = 1; from + step < ok; step *= 2) {
    const std::optional<bool> w = within(from + step);
    if (!w) return last_ = true;
    if (*w) {
      ok = from + step;
      break;
    }
    fail = from + step;
  }
  while (ok - fail > 1) {
    const Pos mid = fail + (ok - fail) / 2;
    const std::optional<bool> w = within(mid);
    if (!w) return last_ = true;
    (*w ? ok : fail) = mid;
  }
  t.first = t.clean = ok;
  if (cache) lastText_.assign(bytes), lastFirst_ = ok - a;
  return last_ = true;
}

}  // namespace ks::digest::internal
