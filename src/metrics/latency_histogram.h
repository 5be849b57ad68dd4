#pragma once
// A latency distribution in logarithmic buckets, 8 to each power of two: bucket i holds the
// durations d (in microseconds) with 2^((i-1)/8) < d <= 2^(i/8). Bucket 0 takes everything up to
// 1 us, the last bucket everything above 2^(253/8) us (about 58 minutes): 1 us to 1 h in 255
// buckets. A bucket's geometric middle is within 2^(1/16) - 1 = 4.4 % of any duration in it.
// Histograms merge by adding the counts of equal buckets, across seconds, families and hosts.
//
// The bounds are those of the exponential histograms with 8 buckets per power of two, so a
// reader can hand them on without re-bucketing. (Eight equal-width parts of each power of two
// would be cheaper to index but reach 6.25 % in the first part of each power.)
#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

namespace zurid::metrics {

inline constexpr int kLatencySubBuckets = 8;
inline constexpr int kLatencyBuckets = 255;

// The bucket of a duration in nanoseconds: ceil(8 * log2(microseconds)), from the double's own
// exponent and a comparison of its mantissa with the seven bounds inside a power of two.
inline int LatencyBucket(int64_t nanoseconds) {
  // 2^((k-8)/8) for k = 0..7.
  constexpr double kBounds[kLatencySubBuckets] = {0.5,
                                                  0.5452538663326288,
                                                  0.5946035575013605,
                                                  0.6484197773255048,
                                                  0.7071067811865476,
                                                  0.7711054127039704,
                                                  0.8408964152537145,
                                                  0.9170040432046712};
  const double us = static_cast<double>(nanoseconds) * 1e-3;
  if (!(us > 1)) return 0;
  const auto bits = std::bit_cast<uint64_t>(us);
  const int e = static_cast<int>(bits >> 52) - 1022;  // us = m * 2^e with m in [0.5, 1)
  const double m = std::bit_cast<double>((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1022} << 52));
  int above = 0;
  for (double b : kBounds) above += m > b;
  const int bucket = 8 * e - 8 + above;
  return bucket < kLatencyBuckets ? bucket : kLatencyBuckets - 1;
}
// Bucket bounds in microseconds: (lower, upper]; the geometric middle is what a bucket stands for.
double LatencyBucketLowerUs(int bucket);
double LatencyBucketUpperUs(int bucket);
double LatencyBucketMiddleUs(int bucket);

// One family's counts for one histogram period. Counting is one index and one increment; the flush and
// the reset visit only the buckets that were used.
class LatencyHistogram {
 public:
  void Add(int64_t nanoseconds) {
    const int b = LatencyBucket(nanoseconds);
    if (counts_[b]++ == 0) used_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  bool Empty() const { return (used_[0] | used_[1] | used_[2] | used_[3]) == 0; }
  int Used() const {
    return std::popcount(used_[0]) + std::popcount(used_[1]) + std::popcount(used_[2]) +
           std::popcount(used_[3]);
  }
  // Calls fn(bucket, count) for every bucket in use, in bucket order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (int w = 0; w < 4; ++w) {
      for (uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) {
        const int b = w * 64 + std::countr_zero(bits);
        fn(b, counts_[b]);
      }
    }
  }
  void Reset() {
    ForEach([this](int b, uint32_t) { counts_[b] = 0; });
    used_ = {};
  }

 private:
  std::array<uint32_t, kLatencyBuckets> counts_{};
  std::array<uint64_t, 4> used_{};
};

// The name suffix of one bucket's point, after the family's name: ".latency.b<i>.tput".
inline constexpr std::string_view kLatencyBucketPrefix = ".latency.b";

}  // namespace zurid::metrics
