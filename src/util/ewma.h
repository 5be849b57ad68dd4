#pragma once
// Exponentially weighted moving averages. The robust task runner feeds one with the
// instantaneous failure rate and gives up when it stays above a limit for too long.
#include <cstdint>
#include <memory>
#include <optional>

namespace zurid::util {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual double Value() const = 0;
  virtual void Set(double x) = 0;
};

// The age (in samples) that SimpleEWMA is tuned for; its decay is 2 / (age + 1).
inline constexpr double kAvgMetricAge = 30;
// A VariableEWMA reads 0 until it has seen more than this many values.
inline constexpr uint8_t kWarmupSamples = 10;

// Fixed decay 2/31, no warm-up: the first non-zero value seeds the average.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  double Value() const override { return value_; }
  void Set(double x) override { value_ = x; }

 private:
  double value_ = 0;
};

// Decay chosen by the caller, with a warm-up: the first ten values are averaged plainly
// so that one early outlier does not dominate.
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }
  void Set(double x) override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// No age, or an age of exactly 30, gives a SimpleEWMA; any other age a VariableEWMA with
// decay 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace zurid::util
