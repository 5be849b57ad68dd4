#include "metrics/latency_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace zurid::metrics {
double LatencyBucketUpperUs(int b) { return std::exp2(static_cast<double>(b) / kLatencySubBuckets); }
double LatencyBucketLowerUs(int b) { return std::exp2(static_cast<double>(b - 1) / kLatencySubBuckets); }
double LatencyBucketMiddleUs(int b) { return std::exp2((static_cast<double>(b) - 0.5) / kLatencySubBuckets); }

std::string_view LatencyBucketSuffix(int b) {
  static const auto suffixes = [] {
    std::array<std::string, kLatencyBuckets> s;
    for (int i = 0; i < kLatencyBuckets; ++i)
      s[static_cast<std::size_t>(i)] = std::string(kLatencyBucketPrefix) + std::to_string(i) + ".tput";
    return s;
  }();
  return suffixes[static_cast<std::size_t>(b)];
}

void LatencyHistogram::Reset() {
  if (used_ == 0) return;
  std::memset(low_.get(), 0, size_);
  if (high_) std::memset(high_.get(), 0, size_ * sizeof(uint32_t));
  used_ = 0;
}

void LatencyHistogram::carry(unsigned i) {
  if (!high_) high_ = std::make_unique<uint32_t[]>(size_);  // zeroed
  high_[i] += 256;
}

unsigned LatencyHistogram::widen(int b) {
  // Whole powers of two: a family's durations wander within one more often than across, and
  // each widening copies the counts.
  int lo = b / kLatencySubBuckets * kLatencySubBuckets;
  int hi = lo + kLatencySubBuckets;
  if (size_ != 0) {
    lo = std::min<int>(lo, lo_);
    hi = std::max<int>(hi, lo_ + size_);
  }
  const auto size = static_cast<std::size_t>(hi - lo);
  const auto offset = static_cast<std::size_t>(lo_ - lo);
  auto low = std::make_unique<uint8_t[]>(size);  // zeroed
  if (size_ != 0) std::memcpy(low.get() + offset, low_.get(), size_);
  low_ = std::move(low);
  if (high_) {
    auto high = std::make_unique<uint32_t[]>(size);
    std::memcpy(high.get() + offset, high_.get(), size_ * sizeof(uint32_t));
    high_ = std::move(high);
  }
  lo_ = static_cast<int16_t>(lo);
  size_ = static_cast<uint16_t>(size);
  return static_cast<unsigned>(b - lo);
}

}  // namespace zurid::metrics
