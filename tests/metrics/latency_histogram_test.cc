#include "metrics/latency_histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zurid::metrics {
namespace {

TEST(LatencyHistogram, BucketBoundsAtPowersOfTwoAndTheEnds) {
  struct Case {
    int64_t ns;
    int bucket;
  };
  const Case cases[] = {
      {0, 0},
      {-5, 0},
      {1000, 0},  // up to 1 us
      {1001, 1},
      {1500, 5},
      {2000, 8},  // (2^(4/8), 2^(5/8)] holds 1.5 us; 2 us closes bucket 8
      {2001, 9},
      {1'000'000, 80},           // 1 ms: 8 * log2(1000) = 79.7
      {3'600'000'000'000, 254},  // 1 h
      {INT64_MAX, 254},          // beyond: the last bucket
  };
  for (const auto& c : cases) EXPECT_EQ(LatencyBucket(c.ns), c.bucket) << c.ns << " ns";
}

TEST(LatencyHistogram, EveryDurationLiesInItsBucketAndItsMiddleIsWithinFivePercent) {
  // Log-spaced from just above 1 us to 1 h, plus each bound and its neighbours.
  std::vector<double> us;
  for (double d = 1.0001; d < 3.6e9; d *= 1.0137) us.push_back(d);
  for (int b = 1; b < kLatencyBuckets; ++b) {
    const double up = LatencyBucketUpperUs(b);
    us.push_back(up * (1 - 1e-9));
    us.push_back(up * (1 + 1e-9));
  }
  for (double d : us) {
    const int64_t ns = std::llround(d * 1000);
    const double exact = static_cast<double>(ns) / 1000;
    if (exact <= 1 || exact > LatencyBucketUpperUs(kLatencyBuckets - 2)) continue;
    const int b = LatencyBucket(ns);
    ASSERT_LT(LatencyBucketLowerUs(b), exact) << exact;
    ASSERT_LE(exact, LatencyBucketUpperUs(b) * (1 + 1e-12)) << exact;
    ASSERT_LE(std::abs(LatencyBucketMiddleUs(b) / exact - 1), 0.0443) << exact;
  }
}

TEST(LatencyHistogram, CountsVisitInBucketOrderAndResetEmptiesThem) {
  LatencyHistogram h;
  EXPECT_TRUE(h.Empty());
  for (int64_t ns : std::vector<int64_t>{5'000'000, 1000, 5'000'000, 3'000'000'000'000, 200'000}) h.Add(ns);
  std::vector<std::pair<int, uint32_t>> seen;
  h.ForEach([&](int b, uint32_t c) { seen.emplace_back(b, c); });
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{
                      {0, 1}, {LatencyBucket(200'000), 1}, {LatencyBucket(5'000'000), 2}, {252, 1}}));
  h.Reset();
  EXPECT_TRUE(h.Empty());
  h.Add(1000);
  seen.clear();
  h.ForEach([&](int b, uint32_t c) { seen.emplace_back(b, c); });
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{0, 1}}));
}

}  // namespace
}  // namespace zurid::metrics
