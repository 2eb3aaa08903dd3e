// Exponentially weighted moving averages. Not thread-safe: an average belongs to one user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace ks::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// Decay 2/31 (the value for an age of 30), no warm-up: the first Add of a zero average seeds it.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double value) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Decay 2/(age + 1). The first ten samples are a warm-up: Value() is 0 until their mean seeds the
// average at the tenth; Set ends the warm-up.
class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double value) override;
  void Set(double value) override;
  double Value() const override { return count_ <= kWarmup ? 0 : value_; }
  double decay() const { return decay_; }

 private:
  static constexpr uint8_t kWarmup = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// No age, or exactly 30: a SimpleEWMA; any other age: a VariableEWMA of that age.
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace ks::ewma
