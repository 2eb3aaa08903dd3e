// The Windows build has no RE2 (Debian ships it for Linux only), and the backtracking matcher of
// the standard library is no substitute for expressions applied to every captured statement: the
// strip expressions cannot be compiled there and stay absent.
#include "core/digest/digest.h"

namespace ks::digest {

struct Regexp::Impl {};

Regexp::Regexp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regexp::~Regexp() = default;

core::Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view) {
  return {nullptr, core::Error::New("regular expressions are not available in the Windows build")};
}

bool Regexp::Match(std::string_view) const { return false; }

std::optional<std::string_view> Regexp::Find(std::string_view) const { return std::nullopt; }

}  // namespace ks::digest
