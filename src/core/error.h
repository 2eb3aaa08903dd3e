// Error values: the one way this program reports a failure that a caller handles.
//
// An Error is either absent (no error, the default) or carries a fixed message text. Sentinel
// errors ("file changed", "unauthorized") are made once with Error::Sentinel and recognised with
// Is(), which also looks through errors that wrap them. Errors are cheap to copy (one shared
// pointer) and immutable, so they may be passed between threads freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ks::core {

class Error {
 public:
  // No error.
  Error() = default;

  // An error with the given message. Use Errorf (fmt.h) for a formatted one.
  static Error New(std::string message);

  // A sentinel: an error with an identity of its own. Copies share the identity.
  static Error Sentinel(std::string message);

  // An error with the given message that wraps `cause`: Is() sees through it to the cause.
  static Error Wrap(std::string message, Error cause);

  // True when there is an error.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The message; the empty text when there is no error (%v prints an absent error as "<nil>").
  const std::string& message() const;

  // Whether this error is `target` or wraps it, by identity. Errors made with New have no
  // identity of their own beyond the object: Is() of two New errors with equal texts is false.
  bool Is(const Error& target) const;

  // The wrapped error, absent when none.
  Error cause() const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value that comes together with an error, as the operations of this program return them. The
// value may be meaningful even when there is an error (a response returned beside a status error),
// so callers test `err` first and then decide. Structured bindings work: auto [v, err] = f();
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace ks::core
