// Ts: a point in time as whole seconds since the Unix epoch in 32 bits, as tickers deliver it and
// API records carry it; the ticker that delivers Ts values; and the spreading of periodic work
// over hosts inside interval windows.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/hook.h"
#include "core/timeutil/timeutil.h"

namespace ks::ts {

// Whole seconds since 1970-01-01 00:00:00 UTC, low 32 bits (it wraps after 2106-02-07 06:28:15).
using Ts = uint32_t;

// The Unix time of t in whole seconds (fractions dropped, towards the past), low 32 bits.
Ts FromTime(core::Time t);
// The current time as a Ts.
Ts Now();

// A ticker of Ts values: C() holds at most one undelivered tick; a tick that finds it full is
// dropped, so a slow reader never sees two ticks queued. C() is never closed, not even by Stop:
// a reader selects on its own quit signal as well. Stop is called once, by the ticker's owner;
// after it no further tick enters C() (one already waiting stays readable).
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual const core::Chan<Ts>& C() const = 0;
  virtual void Stop() = 0;
};

// A ticker of the period (which must be positive), converting the ticks of an inner ticker made
// through newTickerHook on a thread of its own; the error when that thread cannot start.
core::Result<std::unique_ptr<Ticker>> NewTicker(core::Duration period);

// Makes the inner ticker of NewTicker; holds timeutil::NewTicker.
extern core::Hook<std::unique_ptr<timeutil::Ticker>(core::Duration)> newTickerHook;

// The second inside the window of length d that holds t at which work salted by salt[0] falls:
// RandomlyWithinNext(t - t % d, d, salt). d must not be 0.
Ts RandomlyWithin(Ts t, uint32_t d, const std::vector<uint32_t>& salt = {});

// t + (h mod d), where h is the first four bytes (big-endian) of the MD5 digest of the four
// big-endian bytes of t + salt[0] (of t alone without a salt). Only the first salt value counts.
Ts RandomlyWithinNext(Ts t, uint32_t d, const std::vector<uint32_t>& salt = {});

}  // namespace ks::ts
