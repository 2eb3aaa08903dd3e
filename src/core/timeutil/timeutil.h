// Boundaries of time counted from the Unix epoch, and the plain periodic ticker behind an
// interface.
#pragma once

#include <memory>

#include "core/clock.h"

namespace ks::timeutil {

using core::Duration;
using core::Time;

// The first point in time at or after t whose nanoseconds since the epoch are a multiple of d:
// t itself when it lies on a boundary. d must be positive.
Time NextBoundary(Time t, Duration d);

// A one-shot channel that receives the time once the next boundary of d (from now) has come; at
// once when now lies on a boundary.
core::Chan<Time> ToBoundary(Duration d);

// A periodic ticker: C() receives the time once per period through one slot, dropping a tick that
// finds the slot full. Stop ends it (the channel stays open). Not copyable; owned by its user.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual const core::Chan<Time>& C() const = 0;
  virtual void Stop() = 0;
};

// The platform's periodic ticker of the period (which must be positive: a panic otherwise).
std::unique_ptr<Ticker> NewTicker(Duration period);

}  // namespace ks::timeutil
