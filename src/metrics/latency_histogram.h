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
#include <cstring>
#include <memory>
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

// One family's counts for one histogram period. A family uses a narrow band of the 255 buckets
// (a statement's durations rarely spread over more than a few powers of two), so the counts
// cover only that band, in whole powers of two, and widen when a duration falls outside it.
// Each count is one byte; a count that passes 255 carries into four more bytes per bucket, kept
// after the counts, added only for a family that needs it and read once in 256 additions. The
// bytes are what every execution touches: a power of two's eight buckets in eight bytes, so that
// the histograms of thousands of families stay within the cache beside their other counters.
// The band stays from period to period.
class LatencyHistogram {
 public:
  LatencyHistogram() = default;
  LatencyHistogram(LatencyHistogram&&) noexcept = default;
  LatencyHistogram& operator=(LatencyHistogram&&) noexcept = default;

  // Counts one duration; true when its bucket was empty (one more point at the flush).
  bool Add(int64_t nanoseconds) { return AddToBucket(LatencyBucket(nanoseconds)); }
  bool AddToBucket(int b) {
    auto i = static_cast<unsigned>(b - lo_);
    if (i >= size_) [[unlikely]]
      i = widen(b);
    const uint8_t before = counts_[i]++;
    if (before == 0xff) [[unlikely]]
      carry(i);
    if (before != 0 || (carries_ && carryAt(i) != 0)) return false;
    ++used_;
    return true;
  }
  // The counts live apart from the family's other counters: a caller counting many at a time
  // asks for the cache lines of the next ones while it counts this one.
  void Prefetch(int b) const {
    const auto i = static_cast<unsigned>(b - lo_);
    if (i < size_) __builtin_prefetch(&counts_[i], 1);
  }
  bool Empty() const { return used_ == 0; }
  int Used() const { return used_; }
  // Calls fn(bucket, count) for every bucket in use, in bucket order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    if (used_ == 0) return;
    for (unsigned i = 0; i < size_; ++i) {
      const uint32_t count = (carries_ ? carryAt(i) : 0) + counts_[i];
      if (count != 0) fn(lo_ + static_cast<int>(i), count);
    }
  }
  void Reset();

 private:
  // Makes the band reach bucket b; returns b's index in it.
  unsigned widen(int b);
  // Count i's byte went round: 256 more in its carry.
  void carry(unsigned i);
  // The carries follow the bytes in the same block, four bytes each (size_ is a multiple of 8, so
  // they are aligned); copied in and out, as the block holds bytes.
  uint32_t carryAt(unsigned i) const {
    uint32_t v;
    std::memcpy(&v, counts_.get() + size_ + std::size_t{4} * i, sizeof v);
    return v;
  }
  std::size_t blockSize() const { return std::size_t{size_} * (carries_ ? 5 : 1); }

  // Buckets lo_ .. lo_ + size_ - 1: a byte each (the count modulo 256), then, once a count has
  // passed 255, the carries (the rest of each count, a multiple of 256). One block, so that the
  // histogram stays as small as the family's other counters want it.
  std::unique_ptr<uint8_t[]> counts_;
  int16_t lo_ = 0;
  uint16_t size_ = 0;
  uint16_t used_ = 0;  // buckets with a count
  bool carries_ = false;
};

// The name suffix of one bucket's point, after the family's name: ".latency.b<i>.tput".
inline constexpr std::string_view kLatencyBucketPrefix = ".latency.b";
// The whole suffix of bucket b (0 <= b < kLatencyBuckets), written once for all flushes.
std::string_view LatencyBucketSuffix(int b);

}  // namespace zurid::metrics
