// Strip expressions on RE2: matching in linear time, without backtracking.
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>

#include "core/digest/digest.h"

namespace ks::digest {

namespace {

bool HasUnboundedRepeat(std::string_view p) {
  if (p.find_first_of("*+") != std::string_view::npos) return true;
  // {n,}
  for (size_t k = p.find(",}"); k != std::string_view::npos; k = p.find(",}", k + 1)) {
    size_t b = k;
    while (b > 0 && p[b - 1] >= '0' && p[b - 1] <= '9') b--;
    if (b > 0 && p[b - 1] == '{') return true;
  }
  return false;
}

bool HasEscape(std::string_view p, std::string_view letters) {
  for (size_t k = p.find('\\'); k != std::string_view::npos && k + 1 < p.size(); k = p.find('\\', k + 1))
    if (letters.find(p[k + 1]) != std::string_view::npos) return true;
  return false;
}

constexpr int64_t kNearEnd = 64;

// Whether no match can depend on what follows it: no "$" or "\z" anywhere, and "\b" or "\B" only
// at the start, after the flags, before a letter or digit that a match must hold (judged on the
// text, so also where escaped or in a class).
bool BlindToWhatFollows(std::string_view p) {
  while (p.starts_with("(?")) {
    size_t k = 2;
    while (k < p.size() && ((p[k] >= 'a' && p[k] <= 'z') || p[k] == '-')) k++;
    if (k >= p.size() || p[k] != ')') break;
    p.remove_prefix(k + 1);
  }
  if ((p.starts_with("\\b") || p.starts_with("\\B")) && p.size() > 2 &&
      ((p[2] >= 'a' && p[2] <= 'z') || (p[2] >= 'A' && p[2] <= 'Z') || (p[2] >= '0' && p[2] <= '9')) &&
      (p.size() == 3 || std::string_view("*?{").find(p[3]) == std::string_view::npos))
    p.remove_prefix(2);
  return p.find('$') == std::string_view::npos && !HasEscape(p, "zbB");
}

}  // namespace

struct Regexp::Impl {
  explicit Impl(std::string_view pattern, const RE2::Options& opts) : re(re2::StringPiece(pattern.data(), pattern.size()), opts) {}
  RE2 re;
  int64_t reach = -1;
  bool seesAround = true;
  // The literals a match needs, for an expression without a bound on its reach.
  std::optional<re2::FilteredRE2> filter;
  std::vector<std::shared_ptr<const Regexp>> literals;
  // "(?:pattern)\C{0,64}\z": RE2 runs it backwards from the end of the text, and a search reads
  // back only as far as a match could still be completed. \C is any byte ("." in UTF-8 mode
  // matches no byte of an invalid sequence, and digests keep such bytes).
  std::optional<RE2> nearEnd;
  bool endBlind = false;
};

Regexp::Regexp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regexp::~Regexp() = default;

core::Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto impl = std::make_unique<Impl>(pattern, opts);
  if (!impl->re.ok()) return {nullptr, core::Error::New("error parsing regexp: " + impl->re.error())};
  // Without unbounded repetition the compiled program has no loop, and a match consumes at most one
  // byte per instruction. A literal right after a leading "^" is kept beside the program rather
  // than in it: each of its characters (case-folded ones included) spans at most 4 bytes.
  const bool anchored = pattern.find('^') != std::string_view::npos || HasEscape(pattern, "A");
  impl->seesAround = pattern.find_first_of("^$") != std::string_view::npos || HasEscape(pattern, "AzbB");
  if (!HasUnboundedRepeat(pattern)) {
    const int64_t reach = impl->re.ProgramSize() + (anchored ? 4 * static_cast<int64_t>(pattern.size()) : 0);
    if (reach <= 256) impl->reach = reach;
  }
  if (impl->reach < 0) {
    // RE2 lowers the literals' case its own way beyond ASCII: an expression with such a literal
    // gets none, so that a literal's absence is told only where the comparison is certain.
    impl->filter.emplace(2);
    int id = 0;
    std::vector<std::string> literals;
    if (impl->filter->Add(re2::StringPiece(pattern.data(), pattern.size()), opts, &id) == RE2::NoError) {
      impl->filter->Compile(&literals);
      const bool ascii = std::all_of(literals.begin(), literals.end(), [](const std::string& l) {
        return std::all_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      });
      for (size_t k = 0; ascii && k < literals.size(); k++) {
        // A literal's expression has no repetition, whatever bytes the quoting shows.
        auto lit = std::make_unique<Impl>("(?i)" + RE2::QuoteMeta(literals[k]), opts);
        lit->seesAround = false;
        lit->reach = lit->re.ProgramSize();
        if (!lit->re.ok() || lit->reach > 256) break;
        impl->literals.push_back(std::shared_ptr<const Regexp>(new Regexp(std::move(lit))));
      }
      if (impl->literals.size() != literals.size()) impl->literals.clear();
    }
    if (impl->literals.empty()) impl->filter.reset();
    impl->nearEnd.emplace("(?:" + std::string(pattern) + ")\\C{0," + std::to_string(kNearEnd) + "}\\z", opts);
    if (!impl->nearEnd->ok()) impl->nearEnd.reset();
    impl->endBlind = BlindToWhatFollows(pattern);
  }
  return {std::shared_ptr<const Regexp>(new Regexp(std::move(impl))), {}};
}

bool Regexp::Match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), impl_->re);
}

std::optional<std::string_view> Regexp::Find(std::string_view text) const {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  if (!impl_->re.Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  return text.substr(static_cast<std::size_t>(m.data() - in.data()), m.size());
}

std::optional<std::pair<size_t, size_t>> Regexp::FindWithin(std::string_view text, size_t from, size_t to) const {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  if (!impl_->re.Match(in, from, to, RE2::UNANCHORED, &m, 1)) return std::nullopt;
  const size_t s = static_cast<size_t>(m.data() - in.data());
  return std::make_pair(s, s + m.size());
}

bool Regexp::MatchesWithin(std::string_view text, size_t from, size_t to) const {
  return impl_->re.Match(re2::StringPiece(text.data(), text.size()), from, to, RE2::UNANCHORED, nullptr, 0);
}

const std::vector<std::shared_ptr<const Regexp>>& Regexp::Literals() const { return impl_->literals; }

int64_t Regexp::NearEnd() const { return impl_->nearEnd ? kNearEnd : -1; }

bool Regexp::EndBlind() const { return impl_->endBlind; }

bool Regexp::MatchesNearEnd(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *impl_->nearEnd);
}

bool Regexp::MayMatch(const std::vector<int>& present) const {
  if (!impl_->filter) return true;
  std::vector<int> potential;
  impl_->filter->AllPotentials(present, &potential);
  return !potential.empty();
}

int64_t Regexp::Reach() const { return impl_->reach; }

bool Regexp::SeesAround() const { return impl_->seesAround; }

}  // namespace ks::digest
