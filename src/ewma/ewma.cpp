/*
 * Blends each sample into a running average, with the age choosing between a fixed decay and a
 * computed one.
 */
#include "ewma/ewma.h"

namespace ks::ewma {

namespace {
constexpr double kSimpleDecay = 2.0 / 31.0;
}

void SimpleEWMA::Add(double value) {
  // Zero doubles as "not seeded", so an average that returns to exactly 0 takes the next sample
  // whole.
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmup) {
    ++count_;
    value_ += value;
    return;
  }
  // Ten samples are only summed; the eleventh Add divides by 10, then blends itself in.
  if (count_ == kWarmup) {
    count_ = kWarmup + 1;
    value_ = value_ / kWarmup;
  }
  value_ = value * decay_ + value_ * (1 - decay_);
}

void VariableEWMA::Set(double value) {
  value_ = value;
  if (count_ <= kWarmup) count_ = kWarmup + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(*age);
}

}  // namespace ks::ewma
