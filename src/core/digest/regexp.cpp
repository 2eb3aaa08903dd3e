// Strip expressions on RE2: matching in linear time, without backtracking.
#include <re2/re2.h>

#include "core/digest/digest.h"

namespace ks::digest {

struct Regexp::Impl {
  explicit Impl(std::string_view pattern, const RE2::Options& opts) : re(re2::StringPiece(pattern.data(), pattern.size()), opts) {}
  RE2 re;
};

Regexp::Regexp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regexp::~Regexp() = default;

core::Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto impl = std::make_unique<Impl>(pattern, opts);
  if (!impl->re.ok()) return {nullptr, core::Error::New("error parsing regexp: " + impl->re.error())};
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

}  // namespace ks::digest
