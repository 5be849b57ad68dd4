#include "metrics/latency_histogram.h"

#include <cmath>

namespace zurid::metrics {
namespace {

// 2^((k-8)/8) for k = 0..7: where a mantissa in [0.5, 1) crosses into the next bucket.
struct thresholds {
  double t[kLatencySubBuckets];
  thresholds() {
    for (int k = 0; k < kLatencySubBuckets; ++k) t[k] = std::exp2(static_cast<double>(k - 8) / 8);
  }
};
const thresholds kThresholds;

}  // namespace

int LatencyBucket(int64_t ns) {
  const double us = static_cast<double>(ns) / 1000;
  if (!(us > 1)) return 0;
  int e = 0;
  const double m = std::frexp(us, &e);  // us = m * 2^e, m in [0.5, 1)
  // The bucket is ceil(8 * log2(us)) = 8e + j, j the smallest in -8..-1 (or 0) with m <= 2^(j/8).
  int above = 0;
  for (double t : kThresholds.t) above += m > t;
  const int b = 8 * e - 8 + above;
  return b < kLatencyBuckets ? b : kLatencyBuckets - 1;
}

double LatencyBucketUpperUs(int b) { return std::exp2(static_cast<double>(b) / kLatencySubBuckets); }
double LatencyBucketLowerUs(int b) { return std::exp2(static_cast<double>(b - 1) / kLatencySubBuckets); }
double LatencyBucketMiddleUs(int b) {
  return std::exp2((static_cast<double>(b) - 0.5) / kLatencySubBuckets);
}

}  // namespace zurid::metrics
