/*
 * Waits are found by rounding a time up to the next multiple of a duration, and periodic ticks
 * come from core::Ticker, wrapped in the Ticker interface.
 */
#include "core/timeutil/timeutil.h"

#include "core/panic.h"

namespace ks::timeutil {
namespace {

class ClockTicker : public Ticker {
 public:
  explicit ClockTicker(Duration period) : ticker_(period) {}
  const core::Chan<Time>& C() const override { return ticker_.C(); }
  void Stop() override { ticker_.Stop(); }

 private:
  core::Ticker ticker_;
};

}  // namespace

Time NextBoundary(Time t, Duration d) {
  if (d <= Duration::zero()) core::ThrowPanic("non-positive boundary");
  int64_t ns = core::UnixNano(t);
  int64_t r = ns % d.count();
  // The remainder takes the sign of ns: for ns = -3 and d = 10, r turns from -3 into 7, and the
  // result is 0.
  if (r < 0) r += d.count();
  return r == 0 ? t : t + (d - Duration(r));
}

core::Chan<Time> ToBoundary(Duration d) {
  Time now = core::Now();
  return core::After(NextBoundary(now, d) - now);
}

std::unique_ptr<Ticker> NewTicker(Duration period) { return std::make_unique<ClockTicker>(period); }

}  // namespace ks::timeutil
