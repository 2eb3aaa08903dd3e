// Cancellation contexts: a signal, raised once from any thread, that ends the work done under it
// (a dial, a name lookup, the reads and writes of a connection that watches it).
//
// Work that waits registers a callback with OnCancel and removes it with Remove when it stops
// waiting. Callbacks run under the context's lock, on the thread that cancels: they must be short,
// must not block and must not call into the same context. After Remove returns the callback is
// not running and will never run, so it may refer to the waiter's own state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"

namespace ks::tethra {

// "context canceled": what work under a cancelled context fails with (through Is()).
extern const core::Error ErrCanceled;

class Context {
 public:
  static std::shared_ptr<Context> New() { return std::make_shared<Context>(); }

  // Raises the signal; later calls do nothing.
  void Cancel();
  bool Done() const;
  // ErrCanceled once cancelled, else no error.
  core::Error Err() const;

  // Registers fn to run when the context is cancelled; runs it at once (on this thread) when it
  // is already. Returns an id for Remove.
  uint64_t OnCancel(std::function<void()> fn);
  void Remove(uint64_t id);

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

using ContextPtr = std::shared_ptr<Context>;

// The cancel signal of the work a thread does on behalf of something that may be called off (an
// agent's start with its repair download, a check-in): while a scope lives, every HTTP request
// sent on its thread (tethra::Client::Do) also ends once ctx is cancelled. Scopes nest; the
// innermost one counts. Made and destroyed on the same thread, and never moved.
class CancelScope {
 public:
  explicit CancelScope(ContextPtr ctx);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // The context of this thread's innermost scope; null outside every scope.
  static ContextPtr Current();
  // Makes req's own context end with this thread's scope: the scope's context when req has none,
  // else req's context is cancelled with the scope's (until the scope ends). Outside every
  // scope, ctx comes back unchanged.
  static ContextPtr Bind(ContextPtr ctx);

 private:
  ContextPtr ctx_;
  CancelScope* outer_;
  std::vector<uint64_t> links_;
};

}  // namespace ks::tethra
