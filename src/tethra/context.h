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

}  // namespace ks::tethra
