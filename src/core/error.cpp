/*
 * Links immutable nodes into a cause chain, which Is follows from the outermost error inward,
 * comparing node addresses and not texts.
 */
#include "core/error.h"

namespace ks::core {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr}));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause.impl_)}));
}

const std::string& Error::message() const {
  // Static, because the returned reference must stay valid after the call when there is no node.
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

bool Error::Is(const Error& target) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return impl_ == target.impl_;  // both absent
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

}  // namespace ks::core
