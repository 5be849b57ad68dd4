/*
 * Computes bucket bounds and name suffixes, and does the rarer work on a histogram's count block:
 * clearing, widening and adding carries. The inline add path calls widen before counting and carry
 * after a byte wraps. Both may replace the block, keeping count bytes first and four-byte carries
 * after them.
 */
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
  // Built once, on the first call, so the returned views stay valid between flushes.
  static const auto suffixes = [] {
    std::array<std::string, kLatencyBuckets> s;
    for (int i = 0; i < kLatencyBuckets; ++i)
      s[static_cast<std::size_t>(i)] = std::string(kLatencyBucketPrefix) + std::to_string(i) + ".tput";
    return s;
  }();
  return suffixes[static_cast<std::size_t>(b)];
}

// Every family holds one, used or not.
static_assert(sizeof(LatencyHistogram) <= 16);

void LatencyHistogram::Reset() {
  // With no bucket in use, the block is either all zero already or not yet allocated.
  if (used_ == 0) return;
  std::memset(counts_.get(), 0, blockSize());
  used_ = 0;
}

void LatencyHistogram::carry(unsigned i) {
  if (!carries_) {
    auto block = std::make_unique<uint8_t[]>(std::size_t{size_} * 5);  // zeroed
    std::memcpy(block.get(), counts_.get(), size_);
    counts_ = std::move(block);
    carries_ = true;
  }
  // The byte has already wrapped to 0, so a count of 256 reads as 256 + 0.
  const uint32_t v = carryAt(i) + 256;
  std::memcpy(counts_.get() + size_ + std::size_t{4} * i, &v, sizeof v);
}

unsigned LatencyHistogram::widen(int b) {
  // Whole powers of two: a family's durations wander within one more often than across, and
  // each widening copies the counts.
  int lo = b / kLatencySubBuckets * kLatencySubBuckets;
  int hi = lo + kLatencySubBuckets;
  // The band stays contiguous: 80..87 widened for bucket 100 becomes 80..103.
  if (size_ != 0) {
    lo = std::min<int>(lo, lo_);
    hi = std::max<int>(hi, lo_ + size_);
  }
  const auto size = static_cast<std::size_t>(hi - lo);
  // Meaningful only when a band already exists; otherwise it is not used.
  const auto offset = static_cast<std::size_t>(lo_ - lo);
  auto block = std::make_unique<uint8_t[]>(size * (carries_ ? 5 : 1));  // zeroed
  if (size_ != 0) {
    std::memcpy(block.get() + offset, counts_.get(), size_);
    if (carries_) std::memcpy(block.get() + size + 4 * offset, counts_.get() + size_, std::size_t{size_} * 4);
  }
  counts_ = std::move(block);
  lo_ = static_cast<int16_t>(lo);
  size_ = static_cast<uint16_t>(size);
  return static_cast<unsigned>(b - lo);
}

}  // namespace zurid::metrics
