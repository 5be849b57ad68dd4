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
  if (used_ != 0) std::memset(counts_.get(), 0, size_ * sizeof(uint32_t));
  used_ = 0;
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
  auto counts = std::make_unique<uint32_t[]>(static_cast<std::size_t>(hi - lo));  // zeroed
  if (size_ != 0) std::memcpy(counts.get() + (lo_ - lo), counts_.get(), size_ * sizeof(uint32_t));
  counts_ = std::move(counts);
  lo_ = static_cast<int16_t>(lo);
  size_ = static_cast<uint16_t>(hi - lo);
  return static_cast<unsigned>(b - lo);
}

}  // namespace zurid::metrics
