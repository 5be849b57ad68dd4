#include "metrics/latency_histogram.h"

#include <cmath>

namespace zurid::metrics {
double LatencyBucketUpperUs(int b) { return std::exp2(static_cast<double>(b) / kLatencySubBuckets); }
double LatencyBucketLowerUs(int b) { return std::exp2(static_cast<double>(b - 1) / kLatencySubBuckets); }
double LatencyBucketMiddleUs(int b) { return std::exp2((static_cast<double>(b) - 0.5) / kLatencySubBuckets); }

}  // namespace zurid::metrics
