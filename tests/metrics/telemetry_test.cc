#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "metrics/sample.h"
#include "metrics/ts.h"

namespace zurid::metrics {
namespace {

using namespace std::chrono_literals;

TEST(ScrubMetricNameComponent, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Select", "select"},
      {"my-db.prod", "my_db_prod"},
      {"  x", "x"},
      {"x  ", "x_"},
      {"what?", "what?"},
      {"...", ""},
      {"", ""},
      {"a--b", "a_b"},
      {"Ünïcode", "n_code"},
      {"42P01", "42p01"},
      {"a_b", "a_b"},
      {"_a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(Ts, FloorCeilAndDays) {
  EXPECT_EQ(Ts(120).Ceil(60), Ts(120));
  EXPECT_EQ(Ts(121).Ceil(60), Ts(180));
  EXPECT_EQ(Ts(119).Floor(60), Ts(60));
  EXPECT_EQ(Ts(5).Floor(0), Ts(5));  // no multiple of zero: unchanged rather than a crash
  EXPECT_EQ(Ts(86400 * 3 + 5).Yesterday(), Ts(86400 * 2));
  EXPECT_EQ(Ts(86400 * 3 + 5).Tomorrow(), Ts(86400 * 4));
}

TEST(Ts, ArithmeticWrapsAt32Bits) {
  EXPECT_EQ(Ts(0xFFFFFFFFu).Add(2), Ts(1));
  EXPECT_EQ(Ts(1).Sub(2), Ts(0xFFFFFFFFu));
}

TEST(Ts, FromTimeAndBack) {
  util::Time t{std::chrono::seconds(1700000000) + 999ms};
  EXPECT_EQ(Ts::FromTime(t).Unix(), 1700000000u);
  EXPECT_EQ(Ts(1700000000).Time(), util::Time(std::chrono::seconds(1700000000)));
  // Beyond 2106 the seconds are truncated to 32 bits.
  util::Time far{std::chrono::seconds((int64_t(1) << 32) + 7)};
  EXPECT_EQ(Ts::FromTime(far).Unix(), 7u);
  EXPECT_EQ(Ts::Now([] { return util::Time(std::chrono::seconds(42)); }), Ts(42));
}

TEST(Ts, RandomlyWithinIsStablePerIntervalAndSpreadsHosts) {
  const uint32_t interval = 60;
  Ts base(1700000040);  // a multiple of 60
  Ts first = base.RandomlyWithin(interval, 7);
  EXPECT_GE(first, base);
  EXPECT_LT(first, base.Add(interval));
  for (uint32_t k = 0; k < interval; ++k) EXPECT_EQ(base.Add(k).RandomlyWithin(interval, 7), first);
  // Different offsets (hosts) land on different points for at least some of 20 hosts.
  bool differs = false;
  for (uint32_t host = 0; host < 20; ++host) differs |= base.RandomlyWithin(interval, host) != first;
  EXPECT_TRUE(differs);
  // Without an offset the key is the floor itself: MD5 of 00 00 00 3c starts be e0 c7 7e
  // (reference from md5sum).
  EXPECT_EQ(Ts(60).RandomlyWithin(60), Ts(60 + 0xbee0c77eu % 60));
  EXPECT_EQ(Ts(61).RandomlyWithin(0), Ts(61));
}

TEST(Boundaries, NextBoundary) {
  util::Time on{std::chrono::seconds(100)};
  EXPECT_EQ(NextBoundary(on, 1s), on);
  EXPECT_EQ(NextBoundary(on + 1ns, 1s), util::Time(std::chrono::seconds(101)));
  EXPECT_EQ(NextBoundary(on + 999ms, 1s), util::Time(std::chrono::seconds(101)));
  EXPECT_EQ(NextBoundary(on + 1ms, 60s), util::Time(std::chrono::seconds(120)));
  EXPECT_EQ(NextBoundary(on + 1ms, 0s), on + 1ms);
}

TEST(Boundaries, ToBoundaryAndTicker) {
  util::Time now{std::chrono::seconds(100) + 250ms};
  auto clock = [&] { return now; };
  EXPECT_EQ(ToBoundary(1s, clock), util::Time(std::chrono::seconds(101)));
  Ticker t = NewTicker(1s, clock);
  EXPECT_EQ(t.next(), util::Time(std::chrono::seconds(101)));
  now = util::Time(std::chrono::seconds(103) + 1ms);  // two ticks missed: no burst
  t.advance(now);
  EXPECT_EQ(t.next(), util::Time(std::chrono::seconds(104)));
}

TEST(Sample, AddGetReplaceAndObservations) {
  Sample s(42, Ts(1000));
  s.Add({"host.a", 1, kTypeCount});
  s.Add({"host.b", 2.5, kTypeGauge});
  s.Add({"host.a", 3, kTypeTotal});  // replaces
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  ASSERT_TRUE(s.Has("host.a"));
  EXPECT_FALSE(s.Has("host.c"));
  EXPECT_EQ(s.Get("host.c"), nullptr);
  EXPECT_EQ(*s.Get("host.a"), (Specimen{"host.a", 3, kTypeTotal}));

  auto obs = s.GetObservations();
  std::sort(obs.begin(), obs.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0], (Observation{42, "host.a", 3, 'd', Ts(1000), 0}));
  EXPECT_EQ(obs[1].GetObservationKey(), (ObservationKey{42, "host.b"}));
  EXPECT_EQ(obs[1].GetSpecimen(), (Specimen{"host.b", 2.5, 'g'}));
  EXPECT_EQ(obs[1].GetDataPoint(), (DataPoint{2.5, Ts(1000)}));
}

// A flush appends its points without looking them up; a lookup or a replacement afterwards
// must still see every one of them, also when the index has to grow past what it first covered.
TEST(Sample, AppendedPointsAreFoundAndReplacedInPlace) {
  Sample s;
  s.Add({"agents.x", 1, kTypeTotal});  // indexed before the bulk comes
  for (int i = 0; i < 1000; ++i) s.AddNew("host.q.", std::to_string(i), i, kTypeCount);
  ASSERT_NE(s.Get("host.q.999"), nullptr);  // found while not yet indexed
  EXPECT_EQ(s.Get("host.q.999")->Value, 999);
  s.Add({"host.q.500", -1, kTypeGauge});
  EXPECT_EQ(s.GetNumMetrics(), 1001u);
  EXPECT_EQ(*s.Get("host.q.500"), (Specimen{"host.q.500", -1, kTypeGauge}));
  EXPECT_EQ(s.Get("agents.x")->Value, 1);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.Has("host.q." + std::to_string(i))) << i;
  EXPECT_FALSE(s.Has("host.q.1000"));
  std::vector<std::string> names;
  for (const auto& [name, sp] : s.Points) names.push_back(name);
  EXPECT_EQ(names.front(), "agents.x");  // in the order they came
  EXPECT_EQ(names[501], "host.q.500");
  EXPECT_EQ(names.back(), "host.q.999");
}

TEST(Sample, EqualIgnoresHostAndTimestamp) {
  Sample a(1, Ts(1)), b(2, Ts(2));
  a.Add({"x", 1, 'c'});
  b.Add({"x", 1, 'c'});
  EXPECT_TRUE(a.Equal(b));
  b.Add({"x", 1, 'g'});
  EXPECT_FALSE(a.Equal(b));
  b.Add({"x", 1, 'c'});
  b.Add({"y", 1, 'c'});
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
}

TEST(Sample, GetMatches) {
  Sample s;
  for (const char* n : {"host.db.app.tput", "host.db.web.tput", "host.db.web.time_us", "host.db..tput",
                        "host.db.a.b.tput", "host.user.app.tput"})
    s.Add({n, 1, 'c'});
  auto m = s.GetMatches("host.db.%.tput");
  std::vector<std::string> subs;
  for (auto& x : m) subs.push_back(x.Substring);
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"", "app", "web"}));
  EXPECT_EQ(s.GetMatches("host.db.app.tput").size(), 1u);
  EXPECT_EQ(s.GetMatches("host.db.app").size(), 0u);  // the whole name must be consumed
  EXPECT_EQ(s.GetMatches("host.%").size(), 0u);       // '%' stops at the next dot
  std::string_view sub;
  EXPECT_TRUE(MatchMetricName("a.%", "a.xyz", &sub));
  EXPECT_EQ(sub, "xyz");
}

}  // namespace
}  // namespace zurid::metrics
