#include "metrics/latency_histogram.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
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

// The counts cover only the buckets a family has used and widen on demand: whatever order the
// durations come in (rising, falling, jumping from one end to the other), the histogram must
// report what a plain array of all 255 buckets would, before and after a reset.
TEST(LatencyHistogram, CountsAsAFullArrayWouldWhateverTheOrderOfDurations) {
  std::mt19937_64 rng(3);
  auto around = [&](int64_t ns) { return ns / 2 + static_cast<int64_t>(rng() % static_cast<uint64_t>(ns)); };
  const std::vector<std::pair<const char*, std::vector<int64_t>>> cases = {
      {"rising", {2'000, 40'000, 900'000, 30'000'000, 7'000'000'000}},
      {"falling", {7'000'000'000, 30'000'000, 900'000, 40'000, 2'000, 0}},
      {"both ends", {100'000, 0, 4'000'000'000'000, 100'000, 1'500, 4'000'000'000'000}},
      {"one bucket", {5'000'000, 5'000'000, 5'000'000}},
  };
  for (const auto& [name, centres] : cases) {
    LatencyHistogram h;
    for (int round = 0; round < 2; ++round) {
      std::array<uint32_t, kLatencyBuckets> want{};
      for (int i = 0; i < 200; ++i) {
        const int64_t ns =
            around(std::max<int64_t>(centres[static_cast<std::size_t>(i) % centres.size()], 2));
        h.Add(ns);
        ++want[static_cast<std::size_t>(LatencyBucket(ns))];
      }
      std::vector<std::pair<int, uint32_t>> seen, expected;
      h.ForEach([&](int b, uint32_t c) { seen.emplace_back(b, c); });
      for (int b = 0; b < kLatencyBuckets; ++b)
        if (want[static_cast<std::size_t>(b)] != 0)
          expected.emplace_back(b, want[static_cast<std::size_t>(b)]);
      EXPECT_EQ(seen, expected) << name << ", round " << round;
      EXPECT_EQ(h.Used(), static_cast<int>(expected.size())) << name;
      h.Reset();
      EXPECT_TRUE(h.Empty()) << name;
    }
  }
}

// Counts are kept in a byte each with a carry beside them: counts past 255 and past 65,535 must
// come out whole, also when the band widens after a carry and after a reset, and a bucket whose
// byte has gone round to 0 is not empty.
TEST(LatencyHistogram, CountsPastAByteCarryWhole) {
  LatencyHistogram h;
  const int a = LatencyBucket(200'000), b = LatencyBucket(230'000), far = LatencyBucket(9'000'000'000);
  ASSERT_NE(a, b);
  for (int round = 0; round < 2; ++round) {
    int fresh = 0;
    for (int i = 0; i < 70'000; ++i) fresh += h.AddToBucket(a);
    for (int i = 0; i < 256; ++i) fresh += h.AddToBucket(b);  // ends with the byte at 0
    fresh += h.AddToBucket(far);                              // widens, carries move along
    fresh += h.AddToBucket(b);
    EXPECT_EQ(fresh, 3) << "round " << round;
    std::vector<std::pair<int, uint32_t>> seen;
    h.ForEach([&](int bucket, uint32_t c) { seen.emplace_back(bucket, c); });
    EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{a, 70'000}, {b, 257}, {far, 1}}))
        << "round " << round;
    h.Reset();
    EXPECT_TRUE(h.Empty());
    seen.clear();
    h.ForEach([&](int bucket, uint32_t c) { seen.emplace_back(bucket, c); });
    EXPECT_TRUE(seen.empty());
  }
}

}  // namespace
}  // namespace zurid::metrics
