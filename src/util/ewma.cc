#include "util/ewma.h"

namespace zurid::util {

namespace {
constexpr double kSimpleDecay = 2 / (kAvgMetricAge + 1);
}

void SimpleEWMA::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    count_++;
    value_ += x;
  } else if (count_ == kWarmupSamples) {
    // The value that ends the warm-up only turns the sum into the mean of the first ten.
    count_++;
    value_ /= kWarmupSamples;
  } else {
    value_ = value_ * (1 - decay_) + x * decay_;
  }
}

void VariableEWMA::Set(double x) {
  value_ = x;
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == kAvgMetricAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace zurid::util
