// Hooks: the replaceable operations of a package (reaching the operating system, the clock,
// another package's constructor). A Hook holds the real operation from the start; production code
// calls it like a function.
//
// Set replaces the operation and is allowed only before the program starts its threads (it panics
// after). Tests replace it with an Override, which restores the previous operation when it goes
// out of scope; an override must not race with calls from other threads, so install it before the
// code under test starts its threads.
#pragma once

#include <functional>
#include <utility>

#include "core/panic.h"

namespace ks::core {

template <class Sig>
class Hook;

template <class R, class... A>
class Hook<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;

  explicit Hook(Fn real) : fn_(std::move(real)) {}
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  R operator()(A... args) const { return fn_(std::forward<A>(args)...); }

  void Set(Fn fn) {
    if (ThreadsStarted()) ThrowPanic("hook set after threads started");
    fn_ = std::move(fn);
  }

  const Fn& get() const { return fn_; }

  class Override {
   public:
    Override(Hook& hook, Fn fn) : hook_(hook), saved_(std::move(hook.fn_)) { hook_.fn_ = std::move(fn); }
    ~Override() { hook_.fn_ = std::move(saved_); }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    Hook& hook_;
    Fn saved_;
  };

 private:
  Fn fn_;
};

}  // namespace ks::core
