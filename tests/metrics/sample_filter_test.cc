#include "metrics/sample_filter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <random>

#include "sample_event.h"

namespace zurid::metrics::filter {
namespace {

using testing::At;
using testing::FakeEvent;

TEST(SampleResult, Names) {
  const std::pair<Result, std::string_view> cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x0E, "[SAMPLE|IMPORTANT|AUDIT]"},
      {0x08, "[]"},  // the audit bit alone is not an audit
      {0x01, "[DROP]"},
      {0x1F, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x14, "[IMPORTANT|RATELIMITED]"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(ResultString(r), want) << int(r);
}

// ---- sketch -------------------------------------------------------------------------------------

TEST(Sketch, RowsComeFromThePrimesAboveTheRequestedSize) {
  auto s = NewSketch(128);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rowLengths(), (std::array<uint32_t, 7>{191, 193, 197, 199, 211, 223, 227}));
  EXPECT_EQ(s->Capacity(), 144);
  auto big = NewSketch(7500);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->rowLengths()[0], 10723u);
  EXPECT_EQ(big->Capacity(), 7522);

  for (int64_t n : {int64_t(0), int64_t(-5), int64_t(45870), int64_t(1) << 40}) {
    auto bad = NewSketch(n);
    ASSERT_FALSE(bad) << n;
    EXPECT_EQ(bad.error().msg, "NewSketch unsupported size");
  }
  EXPECT_TRUE(NewSketch(45000));  // still seven primes below the table's end
}

TEST(Sketch, PrimesFromTheTable) {
  EXPECT_EQ(GetPrimesFrom(0, 4), (std::vector<uint32_t>{2, 3, 5, 7}));
  EXPECT_EQ(GetPrimesFrom(2, 2), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(GetPrimesFrom(3, 2), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(GetPrimesFrom(24, 3), (std::vector<uint32_t>{29, 31, 37}));
  EXPECT_EQ(GetPrimesFrom(65500, 7), (std::vector<uint32_t>{65519, 65521}));  // the table ends
  EXPECT_TRUE(GetPrimesFrom(65522, 1).empty());
}

TEST(Sketch, RemaindersWithoutDivisionAreExact) {
  std::mt19937_64 rng(11);
  const auto primes = GetPrimesFrom(2, 7000);  // every prime the sketches can use
  ASSERT_GT(primes.size(), 6500u);
  std::vector<uint32_t> divisors = primes;
  divisors.insert(divisors.end(), {1, 4, 65535});
  for (uint32_t d : divisors) {
    const SmallDivisor div(d);
    for (uint64_t key : {uint64_t{0}, uint64_t{d} - 1, uint64_t{d}, ~uint64_t{0}, ~uint64_t{0} - d,
                         uint64_t{0xFFFFFFFF}, uint64_t{1} << 32, rng(), rng(), rng() >> 20})
      ASSERT_EQ(div.Remainder(key), key % d) << key << " % " << d;
  }
}

TEST(Sketch, UpdateLookupAndEmptyCells) {
  auto s = *NewSketch(10);
  EXPECT_EQ(s.Lookup(99).Unix(), 0u);
  EXPECT_FALSE(s.Update(99, Ts(5)));  // first sighting
  EXPECT_TRUE(s.Update(99, Ts(7)));
  EXPECT_EQ(s.Lookup(99).Unix(), 7u);
  EXPECT_EQ(s.LookupAndUpdate(99, Ts(9)).Unix(), 7u);
  EXPECT_EQ(s.LookupAndUpdate(12345, Ts(9)).Unix(), 0u);
  EXPECT_EQ(s.Lookup(12345).Unix(), 9u);
}

// Against an exact map, with many more keys than the sketch is sized for so that cells
// collide: a lookup is never earlier than the key's true last time.
TEST(Sketch, LookupIsNeverEarlierThanTheTrueLastSighting) {
  auto s = *NewSketch(64);
  std::map<uint64_t, uint32_t> exact;
  std::mt19937_64 rng(7);
  uint32_t t = 1000;
  int collided = 0;
  for (int i = 0; i < 200000; ++i) {
    if (rng() % 16 == 0) ++t;
    const uint64_t key = rng() % 2000 * 0x9E3779B97F4A7C15ull;
    if (rng() % 2) {
      const uint32_t got = s.LookupAndUpdate(key, Ts(t)).Unix();
      auto it = exact.find(key);
      if (it != exact.end()) {
        ASSERT_GE(got, it->second) << key;
        collided += got > it->second;
      }
      exact[key] = t;
    } else if (auto it = exact.find(key); it != exact.end()) {
      ASSERT_GE(s.Lookup(key).Unix(), it->second) << key;
    }
  }
  EXPECT_GT(collided, 0);  // the test did exercise collisions
}

// ---- filters ------------------------------------------------------------------------------------

TEST(EligibleFilter, DropsWhatCannotBeSampled) {
  struct Case {
    std::string name;
    void (*edit)(FakeEvent&);
    bool drop;
  } const cases[] = {
      {"plain query", [](FakeEvent&) {}, false},
      {"execute", [](FakeEvent& e) { e.action = "execute"; }, false},
      {"prepare", [](FakeEvent& e) { e.action = "prepare"; }, true},
      {"close", [](FakeEvent& e) { e.action = "close"; }, true},
      {"cursor operation", [](FakeEvent& e) { e.cursor = true; }, true},
      {"empty text", [](FakeEvent& e) { e.text.clear(); }, true},
      {"explain of our own",
       [](FakeEvent& e) {
         e.tags = {{"hvopts", "sampleexplain"}};
       },
       true},
      {"other hvopts",
       [](FakeEvent& e) {
         e.tags = {{"hvopts", "other"}, {"app", "sampleexplain"}};
       },
       false},
  };
  EligibleFilter f;
  for (const auto& c : cases) {
    FakeEvent e;
    c.edit(e);
    EXPECT_EQ(f.Check(At(1), e, Sample), c.drop ? (Sample | Drop) : Sample) << c.name;
    EXPECT_EQ(e.textCalls, 0) << c.name << ": eligibility never builds the text";
  }
}

TEST(SimpleFilters, LongRunningAndErrors) {
  LongRunningFilter slow(1.0);
  ErrorFilter err;
  struct Case {
    std::string name;
    util::Duration d;
    std::string error;
    uint32_t warnings;
    Result slowWant, errWant;
  } const cases[] = {
      {"fast, clean", std::chrono::milliseconds(10), "", 0, 0, 0},
      {"exactly the minimum", std::chrono::seconds(1), "", 0, 0, 0},
      {"just above", std::chrono::seconds(1) + std::chrono::nanoseconds(1), "", 0, Sample | Important, 0},
      {"failed", std::chrono::milliseconds(1), "23505", 0, 0, Sample | Important},
      {"warned", std::chrono::milliseconds(1), "", 2, 0, Sample | Important},
  };
  for (const auto& c : cases) {
    FakeEvent e;
    e.duration = c.d;
    e.error = c.error;
    e.warnings = c.warnings;
    EXPECT_EQ(slow.Check(At(1), e, 0), c.slowWant) << c.name;
    EXPECT_EQ(err.Check(At(1), e, 0), c.errWant) << c.name;
  }
}

TEST(PatternFilter, BlacklistWinsOverWhitelist) {
  auto f = pattern::New("(?i)^select", "secret");
  ASSERT_TRUE(f);
  struct Case {
    std::string text;
    Result want;
  } const cases[] = {
      {"SELECT a FROM t", 0},
      {"select secret FROM t", Drop},  // matches both lists
      {"UPDATE t SET a = 1", Drop},    // not whitelisted
      {"UPDATE secret SET a = 1", Drop},
  };
  for (const auto& c : cases) {
    FakeEvent e;
    e.text = c.text;
    EXPECT_EQ((*f)->Check(At(1), e, 0), c.want) << c.text;
  }
  auto none = pattern::New("", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(NewFilterChain(std::vector<FilterPtr>{*none, nullptr}).filters.empty());
}

TEST(PatternFilter, PatternsTheEngineRefusesAreStartUpErrorsNamingTheOption) {
  struct Case {
    util::Result<FilterPtr> got;
    std::string want;
  } const cases[] = {
      {pattern::New("(", ""), "Invalid whitelist pattern: error parsing regexp: missing closing ): `(`"},
      {pattern::New("", "[z-a]"),
       "Invalid blacklist pattern: error parsing regexp: invalid character class range: `z-a`"},
      {pattern::New("", "(a)\\1"),
       "Invalid blacklist pattern: error parsing regexp: invalid escape sequence: `\\1`"},
      {audit::New("x(?=y)"),
       "Invalid audit pattern: error parsing regexp: invalid or unsupported Perl syntax: `(?=`"},
      {audit::New("(?<!a)b"),
       "Invalid audit pattern: error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().msg, c.want);
  }
}

TEST(PatternFilter, BacktrackingPatternsStayLinearOverALargeStatement) {
  // Each of these takes exponential time in a backtracking engine on this text.
  auto f = pattern::New("", "(a+)+$|(x+x+)+y|^(\\w+\\s?)*;$");
  ASSERT_TRUE(f);
  FakeEvent e;
  e.text = "SELECT '" + std::string(100 * 1024, 'a') + "!' " + std::string(2000, 'x');
  EXPECT_EQ((*f)->Check(At(1), e, 0), 0);
  e.text += 'y';
  EXPECT_EQ((*f)->Check(At(1), e, 0), Drop);
}

TEST(AuditFilter, OneSamplePerSecondForAnAuditedFamily) {
  auto f = audit::New("(?i)password");
  ASSERT_TRUE(f);
  FakeEvent e;
  e.text = "UPDATE users SET password = $1";
  EXPECT_EQ((*f)->Check(At(100), e, 0), Sample | Important | Audit);
  EXPECT_EQ((*f)->Check(At(100, 999), e, 0), Important | Audit | RateLimited);
  EXPECT_EQ((*f)->Check(At(101), e, 0), Sample | Important | Audit);
  // Once known, the family is audited without matching the text again.
  const int calls = e.textCalls;
  e.text = "no longer matching";
  EXPECT_EQ((*f)->Check(At(102), e, 0), Sample | Important | Audit);
  EXPECT_EQ(e.textCalls, calls);

  FakeEvent other;
  other.id = 2;
  other.text = "SELECT 1";
  EXPECT_EQ((*f)->Check(At(102), other, Drop), Drop);
}

TEST(DebugQueriesFilter, KeepsOnlyNonZeroIdsMarkedTrue) {
  EXPECT_TRUE(
      NewFilterChain(std::vector<FilterPtr>{debug_queries::New({{0, true}, {5, false}})}).filters.empty());
  auto f = debug_queries::New({{7, true}, {5, false}});
  FakeEvent e;
  e.id = 7;
  EXPECT_EQ(f->Check(At(1), e, 0), Sample | Important);
  e.id = 5;
  EXPECT_EQ(f->Check(At(1), e, 0), 0);
}

TEST(ProbabilityFilter, NewFamiliesAreSampledAtMostFivePerSecond) {
  auto f = probability::New(360, 7500, 42);
  ASSERT_TRUE(f);
  auto sampled = [&](uint32_t t, uint64_t id) {
    FakeEvent e;
    e.id = id;
    return (*f)->Check(At(t), e, 0) == Sample;
  };
  int n = 0;
  for (uint64_t id = 1; id <= 6; ++id) n += sampled(1000, id);
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(sampled(1000, 7));
  // The budget is per second; the sixth family was seen, so only its silence counts now.
  EXPECT_TRUE(sampled(1001, 8));
  // Seen again within the same second: unchanged, whatever the draw.
  EXPECT_FALSE(sampled(1001, 8));
  // After a silence of a whole interval a family is always taken.
  EXPECT_TRUE(sampled(1001 + 360, 8));

  for (auto [interval, slots] : {std::pair{0.5, int64_t(10)}, std::pair{360.0, int64_t(0)}}) {
    auto off = probability::New(interval, slots);
    ASSERT_TRUE(off);
    EXPECT_TRUE(NewFilterChain(std::vector<FilterPtr>{*off}).filters.empty());
  }
  EXPECT_FALSE(probability::New(360, 50000));
}

TEST(ProbabilityFilter, AFamilySeenContinuouslyIsSampledAboutOncePerInterval) {
  auto f = probability::New(10, 100, 9);
  ASSERT_TRUE(f);
  FakeEvent e;
  int n = 0;
  for (uint32_t t = 1000; t < 11000; ++t) n += (*f)->Check(At(t), e, 0) == Sample;
  EXPECT_GT(n, 800);  // 1000 expected: one second of ten per draw
  EXPECT_LT(n, 1200);
}

// The filter passes by a family it looked up or stored last within the same second. Its
// decisions must be the sketch's own, also with families sharing cells and the clock stepping
// back: the same draws from the same seed, against the rule written out over a sketch.
TEST(ProbabilityFilter, DecidesAsTheSketchSaysWithInterleavedFamiliesAndAClockSteppingBack) {
  constexpr double kInterval = 3;
  constexpr uint64_t kSeed = 11;
  auto f = probability::New(kInterval, 10, kSeed);  // a small sketch: families share cells
  ASSERT_TRUE(f);
  auto sketch = NewSketch(10);
  ASSERT_TRUE(sketch);
  std::mt19937_64 rng(kSeed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  uint32_t budgetSecond = 0, budget = 0;
  auto expected = [&](uint32_t t, uint64_t id) {
    const uint32_t last = sketch->Lookup(id).Unix();
    if (last == t) return false;
    bool sample = false;
    if (static_cast<double>(t - last) / kInterval >= 1 - uniform(rng)) {
      if (budgetSecond != t) budgetSecond = t, budget = ProbabilityFilter::kPerSecond;
      if (budget > 0) --budget, sample = true;
    }
    sketch->Update(id, Ts(t));
    return sample;
  };
  std::mt19937 pick(5);
  uint32_t t = 1000;
  int samples = 0;
  for (int i = 0; i < 20000; ++i) {
    if (pick() % 8 == 0) t += 1;
    if (pick() % 500 == 0) t -= 3;
    FakeEvent e;
    e.id = pick() % 4 == 0 ? 1 + pick() % 6 : 1;  // runs of one family among others
    const bool want = expected(t, e.id);
    ASSERT_EQ((*f)->Check(At(t), e, 0) == Sample, want) << "event " << i << " at " << t << " id " << e.id;
    samples += want;
  }
  EXPECT_GT(samples, 100);
}

TEST(LimitFilter, BudgetsPerClockMinute) {
  auto f = limit::New(SampleRateLimit);
  ASSERT_TRUE(f);
  auto check = [&](util::Time t, uint64_t id, Result r) {
    FakeEvent e;
    e.id = id;
    return (*f)->Check(t, e, r);
  };
  const Result imp = Sample | Important, aud = Sample | Important | Audit;
  // Minute 1000 starts at 60000 seconds.
  EXPECT_EQ(check(At(60000), 1, Sample), Sample);  // not important: not limited
  for (uint64_t id = 1; id <= 120; ++id) ASSERT_EQ(check(At(60001), id, imp), imp) << id;
  EXPECT_EQ(check(At(60059, 999), 121, imp), Important | RateLimited);
  // Audited samples have their own budget and no per-family rule.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(check(At(60002), 7, aud), aud) << i;
  EXPECT_EQ(check(At(60002), 7, aud), Important | Audit | RateLimited);
  // A new minute refills both budgets.
  EXPECT_EQ(check(At(60060), 121, imp), imp);
  EXPECT_EQ(check(At(60060), 7, aud), aud);
  // One ordinary important sample per family per minute, even with budget left.
  EXPECT_EQ(check(At(60061), 121, imp), Important | RateLimited);
  EXPECT_EQ(check(At(60120), 121, imp), imp);

  auto off = limit::New(0);
  ASSERT_TRUE(off);
  EXPECT_TRUE(NewFilterChain(std::vector<FilterPtr>{*off}).filters.empty());
}

TEST(FilterChain, StopsAtTheFirstDrop) {
  struct Count final : Filter {
    int calls = 0;
    Result Check(util::Time, const Event&, Result r) override {
      ++calls;
      return r | Sample;
    }
  };
  auto after = std::make_shared<Count>();
  auto chain = NewFilterChain(std::vector<FilterPtr>{std::make_shared<EligibleFilter>(), after});
  FakeEvent e;
  e.action = "prepare";
  EXPECT_EQ(chain.Check(At(1), e), Drop);
  EXPECT_EQ(after->calls, 0);
  e.action = "query";
  EXPECT_EQ(chain.Check(At(1), e), Sample);
  EXPECT_EQ(after->calls, 1);
}

TEST(FilterChain, AFailedQueryIsImportantEvenWhenNotChosenAndTheLimitDoesNotCountIt) {
  ChainOptions o;
  o.seed = 3;
  auto chain = NewSampleChain(o, {});
  ASSERT_TRUE(chain);
  FakeEvent e;
  // Seen in the same second before: the probability filter leaves it alone.
  EXPECT_EQ(chain->Check(At(500), e), Sample);
  e.error = "42P01";
  for (int i = 0; i < 200; ++i) ASSERT_EQ(chain->Check(At(500), e), Sample | Important) << i;
  // The slow path is limited: the second slow sample of the family in the minute is not taken,
  // but the error filter, after the limit, takes it again.
  e.error.clear();
  e.duration = std::chrono::seconds(3);
  EXPECT_EQ(chain->Check(At(501), e), Sample | Important);
  EXPECT_EQ(chain->Check(At(502), e), Important | RateLimited);
  e.error = "57014";
  EXPECT_EQ(chain->Check(At(503), e), Sample | Important | RateLimited);
}

}  // namespace
}  // namespace zurid::metrics::filter
