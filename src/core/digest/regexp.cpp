// Strip expressions on RE2: matching in linear time, without backtracking.
#include <re2/re2.h>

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

}  // namespace

struct Regexp::Impl {
  explicit Impl(std::string_view pattern, const RE2::Options& opts) : re(re2::StringPiece(pattern.data(), pattern.size()), opts) {}
  RE2 re;
  int64_t reach = -1;
  bool seesAround = true;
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

int64_t Regexp::Reach() const { return impl_->reach; }

bool Regexp::SeesAround() const { return impl_->seesAround; }

}  // namespace ks::digest
