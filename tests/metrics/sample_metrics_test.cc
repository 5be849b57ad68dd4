#include "metrics/sample_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "log/log.h"

namespace zurid::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using pgsql::QueryAction;

// A query event's fields, copyable and settable; defaults describe one counted simple query.
struct FakeEvent {
  QueryAction action = QueryAction::Query;
  std::string database = "appdb", user = "alice", origin = "10.0.0.5:40000", verb = "select", error;
  uint64_t query = 0x0123456789abcdef, rows = 0;
  uint32_t warnings = 0;
  util::Duration duration = 1500us;
  bool cursor = false, slow = false;
  std::vector<pgsql::Tag> tags;

  std::shared_ptr<pgsql::QueryEvent> build() const {
    auto e = std::make_shared<pgsql::QueryEvent>();
    e->action = action;
    e->database = database, e->user = user, e->origin = origin, e->verb = verb, e->errors = error;
    e->query = query, e->affectedRows = rows, e->warnings = warnings, e->duration = duration;
    e->flags = cursor ? pgsql::kCursorOpFlag : 0;
    e->slow = slow;
    e->tags = tags;
    return e;
  }
};

constexpr std::string_view kQ = "host.queries.q.0123456789abcdef";
const util::Time kT0 = util::Time(std::chrono::seconds(1447409070));

// The sample's points as name -> value, for whole-sample comparisons.
std::map<std::string, double> points(const Sample& s) {
  std::map<std::string, double> m;
  for (const auto& [name, sp] : s.Points) m[name] = sp.Value;
  return m;
}

std::map<std::string, double> pointsUnder(const Sample& s, std::string_view prefix) {
  std::map<std::string, double> m;
  for (const auto& [name, sp] : s.Points)
    if (name.starts_with(prefix)) m[name] = sp.Value;
  return m;
}

struct Sampler {
  explicit Sampler(SampleMetricsOptions o = {}, bool dryRun = false)
      : s(42, dryRun, std::move(o), [this](std::string_view task, std::string_view st, std::string_view ev) {
          reports.push_back(std::string(task) + "/" + std::string(st) + "/" + std::string(ev));
        }) {}
  MetricSampler s;
  std::vector<std::string> reports;
};

TEST(SampleMetrics, OneCountedQueryWritesEveryFamilyWithItsNames) {
  Sampler m;
  FakeEvent e;
  e.rows = 3;
  e.tags = {{"app", "web"}};
  m.s.OnEvent(*e.build());
  auto s = m.s.OnSecondTick(kT0 + 300ms);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp.Unix(), 1447409070u);

  std::map<std::string, double> want;
  for (std::string prefix :
       {std::string(kQ), std::string("host.totals.queries"), std::string("host.dbs.appdb"),
        std::string("host.users.alice"), std::string("host.callers.10_0_0_5"),
        std::string("host.verbs.select"), std::string("host.queries.tagged.app.web"),
        std::string("host.totals.queries.tagged")}) {
    want[prefix + ".tput"] = 1;
    want[prefix + ".time_us"] = 1500;
    want[prefix + ".latency_us"] = 1500;
    want[prefix + ".affected_rows.tput"] = 3;
  }
  want["agents.hv_pgsql_query.queries.tput"] = 1;
  EXPECT_EQ(points(*s), want);
  for (const auto& [name, sp] : s->Points)
    EXPECT_EQ(sp.Type, name.starts_with("agents.") ? 'd' : 'c') << name;
  EXPECT_THAT(m.reports, ElementsAre("sampleMetrics/OK/"));
}

TEST(SampleMetrics, ActionPicksTheQueryFamilySet) {
  Sampler m;
  for (QueryAction action :
       {QueryAction::Query, QueryAction::Execute, QueryAction::Prepare, QueryAction::Close}) {
    FakeEvent e;
    e.action = action;
    e.query = 0xab;
    e.database = e.user = e.origin = e.verb = "";
    m.s.OnEvent(*e.build());
  }
  auto sz = m.s.sizes();
  EXPECT_THAT(sz.queries, ElementsAre(1, 1, 1, 1));
  EXPECT_EQ(sz.databases + sz.users + sz.callers + sz.verbs + sz.tags, 0u) << "empty names created families";
  EXPECT_EQ(m.s.eventsSeen(), 4u);
  auto s = m.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  auto p = points(*s);
  for (char a : {'q', 'e', 'p', 'c'})
    EXPECT_EQ(p[fmt::format("host.queries.{}.00000000000000ab.tput", a)], 1);
  EXPECT_EQ(p["host.totals.queries.tput"], 4);
  EXPECT_EQ(p["agents.hv_pgsql_query.queries.tput"], 4);
  EXPECT_FALSE(m.s.OnSecondTick(kT0 + 1s)) << "a second without counters sends nothing";
}

TEST(SampleMetrics, UncountedEventsAddRowsFlagsAndErrorsButNoExecutions) {
  Sampler m;
  FakeEvent zero;  // zero duration: not counted
  zero.duration = 0ns;
  zero.rows = 5;
  zero.warnings = 2;
  zero.slow = true;
  zero.error = "42P01";
  m.s.OnEvent(*zero.build());
  FakeEvent cursor;  // a cursor operation is not counted either
  cursor.cursor = true;
  cursor.rows = 1;
  m.s.OnEvent(*cursor.build());

  auto s = m.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  EXPECT_EQ(pointsUnder(*s, kQ), (std::map<std::string, double>{
                                     {std::string(kQ) + ".affected_rows.tput", 6},
                                     {std::string(kQ) + ".warnings.tput", 2},
                                     {std::string(kQ) + ".slow.tput", 1},
                                     {std::string(kQ) + ".errors.tput", 1},
                                     {std::string(kQ) + ".errors.42p01.tput", 1},
                                 }));
  EXPECT_TRUE(pointsUnder(*s, "host.totals.").empty()) << "totals without executions are held back";

  // A close is counted even with zero duration or as a cursor operation; the totals now
  // carry the rows held back from the previous second.
  FakeEvent close = zero;
  close.action = QueryAction::Close;
  close.cursor = true;
  close.warnings = 0;
  close.slow = false;
  close.error.clear();
  close.rows = 1;
  m.s.OnEvent(*close.build());
  s = m.s.OnSecondTick(kT0 + 1s);
  ASSERT_TRUE(s);
  auto p = points(*s);
  EXPECT_EQ(p["host.queries.c.0123456789abcdef.tput"], 1);
  EXPECT_EQ(p["host.queries.c.0123456789abcdef.time_us"], 0);
  EXPECT_EQ(p["host.queries.c.0123456789abcdef.latency_us"], 0);
  EXPECT_EQ(p["host.totals.queries.tput"], 1);
  EXPECT_EQ(p["host.totals.queries.affected_rows.tput"], 7);
  EXPECT_EQ(p["host.totals.queries.warnings.tput"], 2);
  EXPECT_EQ(p["host.totals.queries.errors.42p01.tput"], 1);
}

TEST(SampleMetrics, CallerHostIsStrippedOfItsPortAndScrubbed) {
  struct Case {
    std::string origin, caller;  // caller "" = no caller family
  } const cases[] = {
      {"[fe80::1]:5432", "fe80_1"},
      {"10.0.0.5:40000", "10_0_0_5"},
      {"db-client.Example.org", "db_client_example_org"},
      {"[::1]:5432", "1"},
      {"[]:5432", ""},
      {"", ""},
      {":5432", ""},
      {"[fe80::1", "fe80_1"},
  };
  for (const auto& c : cases) {
    Sampler m;
    FakeEvent e;
    e.origin = c.origin;
    m.s.OnEvent(*e.build());
    auto s = m.s.OnSecondTick(kT0);
    ASSERT_TRUE(s);
    auto callers = pointsUnder(*s, "host.callers.");
    if (c.caller.empty()) {
      EXPECT_TRUE(callers.empty()) << c.origin;
    } else {
      EXPECT_EQ(callers.count("host.callers." + c.caller + ".tput"), 1u) << c.origin;
      EXPECT_EQ(callers.size(), 3u) << c.origin;  // tput, time_us, latency_us
    }
  }
}

TEST(SampleMetrics, OptionsDisableDatabaseUserCallerAndTagFamiliesButNotVerbs) {
  SampleMetricsOptions o;
  o.disableDbMetrics = o.disableUserMetrics = o.disableCallerMetrics = o.disableTagging = true;
  Sampler m(o);
  FakeEvent e;
  e.tags = {{"app", "web"}};
  m.s.OnEvent(*e.build());
  auto sz = m.s.sizes();
  EXPECT_EQ(sz.databases + sz.users + sz.callers + sz.tags, 0u);
  EXPECT_EQ(sz.verbs, 1u);
  auto s = m.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  EXPECT_TRUE(pointsUnder(*s, "host.totals.queries.tagged").empty());
}

TEST(SampleMetrics, TagsAreScrubbedAndUnscrubbableOnesSkipped) {
  Sampler m;
  FakeEvent e;
  e.tags = {{"App", "Web-1"}, {"...", "x"}, {"k", "!!"}, {"route", "/api/v1"}};
  m.s.OnEvent(*e.build());
  m.s.OnEvent(*e.build());  // second visit goes through the raw-text shortcut
  auto s = m.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  auto p = pointsUnder(*s, "host.queries.tagged.");
  EXPECT_EQ(p["host.queries.tagged.app.web_1.tput"], 2);
  EXPECT_EQ(p["host.queries.tagged.route._api_v1.tput"], 0) << "leading separators are dropped";
  EXPECT_EQ(p["host.queries.tagged.route.api_v1.tput"], 2);
  EXPECT_EQ(m.s.sizes().tags, 2u);
  EXPECT_EQ(points(*s)["host.totals.queries.tagged.tput"], 2);

  // Tags that scrub to the same pair count the execution once.
  FakeEvent twice;
  twice.tags = {{"App", "Web"}, {"app", "web"}};
  m.s.OnEvent(*twice.build());
  s = m.s.OnSecondTick(kT0 + 1s);
  ASSERT_TRUE(s);
  EXPECT_EQ(points(*s)["host.queries.tagged.app.web.tput"], 1);

  // Tags that all scrub to nothing add no tagged totals either.
  Sampler m2;
  FakeEvent bad;
  bad.tags = {{"--", "x"}};
  m2.s.OnEvent(*bad.build());
  s = m2.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  EXPECT_TRUE(pointsUnder(*s, "host.totals.queries.tagged").empty());
}

TEST(SampleMetrics, ExplainSampleKeepsOnlyExecutionCountersAndMakesNoTagFamilies) {
  for (auto tags : {std::vector<pgsql::Tag>{{"hvopts", "sampleexplain"}},
                    std::vector<pgsql::Tag>{{"app", "web"}, {"hvopts", "sampleexplain"}}}) {
    Sampler m;
    FakeEvent e;
    e.tags = tags;
    e.rows = 4;
    e.warnings = 1;
    e.slow = true;
    e.error = "42P01";
    m.s.OnEvent(*e.build());
    EXPECT_EQ(m.s.sizes().tags, 0u);
    auto s = m.s.OnSecondTick(kT0);
    ASSERT_TRUE(s);
    EXPECT_EQ(pointsUnder(*s, kQ), (std::map<std::string, double>{
                                       {std::string(kQ) + ".tput", 1},
                                       {std::string(kQ) + ".time_us", 1500},
                                       {std::string(kQ) + ".latency_us", 1500},
                                       {std::string(kQ) + ".affected_rows.tput", 4},
                                   }));
    EXPECT_TRUE(pointsUnder(*s, "host.queries.tagged.").empty());
    EXPECT_TRUE(pointsUnder(*s, "host.totals.queries.tagged").empty());
  }
}

TEST(SampleMetrics, ErrorsAreCountedPerScrubbedCode) {
  Sampler m;
  FakeEvent e;
  e.error = "42P01";
  m.s.OnEvent(*e.build());
  m.s.OnEvent(*e.build());
  e.error = "42P01_25P02";  // several codes of one command stay one code
  m.s.OnEvent(*e.build());
  e.error = "--";  // scrubs to nothing: no error at all
  m.s.OnEvent(*e.build());
  auto s = m.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  auto p = points(*s);
  EXPECT_EQ(p[std::string(kQ) + ".errors.tput"], 3);
  EXPECT_EQ(p[std::string(kQ) + ".errors.42p01.tput"], 2);
  EXPECT_EQ(p[std::string(kQ) + ".errors.42p01_25p02.tput"], 1);
  EXPECT_EQ(p["host.dbs.appdb.errors.42p01.tput"], 2);
  EXPECT_EQ(pointsUnder(*s, std::string(kQ) + ".errors.").size(), 3u);
}

TEST(SampleMetrics, ScalingFactorMultipliesCountsButNotLatency) {
  SampleMetricsOptions o;
  o.subsamplingScalingFactor = 8;  // capture-subsampling 3
  Sampler m(o);
  FakeEvent e;
  e.error = "42P01";
  e.rows = 2;
  m.s.OnEvent(*e.build());
  auto s = m.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  auto p = points(*s);
  EXPECT_EQ(p[std::string(kQ) + ".tput"], 8);
  EXPECT_EQ(p[std::string(kQ) + ".time_us"], 12000);
  EXPECT_EQ(p[std::string(kQ) + ".latency_us"], 1500);
  EXPECT_EQ(p[std::string(kQ) + ".affected_rows.tput"], 16);
  EXPECT_EQ(p[std::string(kQ) + ".errors.42p01.tput"], 8);
  EXPECT_EQ(p["agents.hv_pgsql_query.queries.tput"], 1) << "the running total is not scaled";
}

TEST(SampleMetrics, LatencyHistogramOnlyWhenAskedOnlyForQueryFamiliesAndOnlyCountedExecutions) {
  FakeEvent fast, slow, zero, cursor, other;
  fast.duration = 1500us;  // bucket 85
  slow.duration = 80ms;    // bucket 131
  zero.duration = 0us;
  cursor.cursor = true;
  other.query = 0x42;
  other.action = QueryAction::Execute;
  other.duration = 1500us;
  auto feed = [&](Sampler& m) {
    for (const FakeEvent* e : {&fast, &fast, &slow, &zero, &cursor, &other}) m.s.OnEvent(*e->build());
    return m.s.OnSecondTick(kT0);
  };

  SampleMetricsOptions o;
  o.subsamplingScalingFactor = 2;
  o.latencyHistogramPeriod = 1s;  // every second ends a period
  Sampler off(o);
  auto plain = feed(off);
  ASSERT_TRUE(plain);
  for (const auto& [name, _] : plain->Points) EXPECT_EQ(name.find(".latency.b"), std::string::npos) << name;

  o.latencyHistogram = true;
  Sampler on(o);
  auto s = feed(on);
  ASSERT_TRUE(s);
  std::map<std::string, double> hist;
  for (const auto& [name, sp] : s->Points)
    if (name.find(".latency.b") != std::string::npos) hist[name] = sp.Value;
  // Scaled like the call counts; the uncounted events (zero duration, cursor) are not in it.
  EXPECT_EQ(hist, (std::map<std::string, double>{{std::string(kQ) + ".latency.b85.tput", 4},
                                                 {std::string(kQ) + ".latency.b131.tput", 2},
                                                 {"host.queries.e.0000000000000042.latency.b85.tput", 2}}));
  // Everything else is as without the option.
  auto rest = points(*s);
  std::erase_if(rest, [](const auto& kv) { return kv.first.find(".latency.b") != std::string::npos; });
  EXPECT_EQ(rest, points(*plain));

  // The next second starts empty.
  on.s.OnEvent(*slow.build());
  auto next = on.s.OnSecondTick(kT0 + 1s);
  ASSERT_TRUE(next);
  EXPECT_EQ(pointsUnder(*next, std::string(kQ) + ".latency."),
            (std::map<std::string, double>{{std::string(kQ) + ".latency.b131.tput", 2}}));
}

TEST(SampleMetrics, LatencyBucketsAddUpOverThePeriodAndLeaveAtItsEnd) {
  SampleMetricsOptions o;
  o.latencyHistogram = true;  // the default period: a minute of the clock
  Sampler m(o);
  const util::Time minute = util::Time(std::chrono::seconds(1447409100));  // a multiple of 60 s
  const std::string b85 = std::string(kQ) + ".latency.b85.tput",
                    b131 = std::string(kQ) + ".latency.b131.tput";
  FakeEvent fast, slow;
  fast.duration = 1500us;
  slow.duration = 80ms;

  m.s.OnEvent(*fast.build());
  auto s = m.s.OnSecondTick(minute - 30s);
  ASSERT_TRUE(s);
  EXPECT_EQ(points(*s)[std::string(kQ) + ".tput"], 1) << "the second's own counters leave every second";
  EXPECT_TRUE(pointsUnder(*s, std::string(kQ) + ".latency.b").empty()) << "buckets wait for the period's end";
  // An idle second and the minute's sweep in between keep the family and its buckets.
  EXPECT_FALSE(m.s.OnSecondTick(minute - 29s));
  m.s.OnMinuteTick(minute - 29s);
  EXPECT_EQ(m.s.sizes().queries[0], 1u);
  m.s.OnEvent(*fast.build());
  m.s.OnEvent(*slow.build());
  s = m.s.OnSecondTick(minute);
  ASSERT_TRUE(s);
  EXPECT_EQ(pointsUnder(*s, std::string(kQ) + ".latency.b"),
            (std::map<std::string, double>{{b85, 2}, {b131, 1}}));
  EXPECT_EQ(points(*s)[std::string(kQ) + ".tput"], 2);

  // The next period starts empty; the input's end sends the partial one.
  m.s.OnEvent(*slow.build());
  s = m.s.OnSecondTick(minute + 1s);
  ASSERT_TRUE(s);
  EXPECT_TRUE(pointsUnder(*s, std::string(kQ) + ".latency.b").empty());
  m.s.OnEvent(*slow.build());
  s = m.s.OnSecondTick(minute + 2s, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(pointsUnder(*s, std::string(kQ) + ".latency.b"), (std::map<std::string, double>{{b131, 2}}));
  // Once sent and idle, the family can go.
  m.s.OnMinuteTick(minute + 60s);
  EXPECT_EQ(m.s.sizes().queries[0], 0u);
}

TEST(SampleMetrics, IntegerDivisionsInTimeAndLatency) {
  Sampler m;
  FakeEvent e;
  e.duration = 1999ns;
  m.s.OnEvent(*e.build());
  e.duration = 1001ns;
  m.s.OnEvent(*e.build());
  e.duration = 1ns;
  m.s.OnEvent(*e.build());
  auto s = m.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  auto p = points(*s);
  EXPECT_EQ(p[std::string(kQ) + ".time_us"], 3);                  // 3001 ns / 1000
  EXPECT_DOUBLE_EQ(p[std::string(kQ) + ".latency_us"], 3.0 / 3);  // (3001 / 1000) / 3

  // A zero scaling factor (subsampling exponent too large) zeroes the scaled points.
  SampleMetricsOptions o;
  o.subsamplingScalingFactor = 0;
  Sampler z(o);
  z.s.OnEvent(*FakeEvent{}.build());
  s = z.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  EXPECT_EQ(points(*s)[std::string(kQ) + ".tput"], 0);
}

TEST(SampleMetrics, EmptySecondsSendNothingExceptInDryRun) {
  Sampler m;
  EXPECT_FALSE(m.s.OnSecondTick(kT0)) << "no families at all";
  m.s.OnEvent(*FakeEvent{}.build());
  EXPECT_TRUE(m.s.OnSecondTick(kT0 + 1s));
  EXPECT_FALSE(m.s.OnSecondTick(kT0 + 2s)) << "families exist but all counters are zero";
  EXPECT_EQ(m.reports.size(), 3u) << "OK is reported every second, sample or not";

  Sampler dry({}, true);
  auto s = dry.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  EXPECT_THAT(points(*s), ElementsAre(Pair("agents.hv_pgsql_query.queries.tput", 0)));
}

TEST(SampleMetrics, MinuteSweepForgetsFamiliesWithoutCountedExecutions) {
  log::ScopedCapture logs(log::DEBUG);
  Sampler m;
  FakeEvent idle;  // creates families but never counts
  idle.duration = 0ns;
  idle.query = 1;
  idle.database = "olddb";
  idle.tags = {{"app", "batch"}};
  m.s.OnEvent(*idle.build());
  FakeEvent busy;
  busy.query = 2;
  busy.database = "AppDB";
  busy.tags = {{"app", "web"}};
  m.s.OnEvent(*busy.build());
  m.s.OnSecondTick(kT0);       // resets everything
  m.s.OnEvent(*busy.build());  // busy is counted again before the minute tick
  m.s.OnMinuteTick(kT0 + 500ms);
  EXPECT_TRUE(logs.Contains("minute ticker"));
  auto sz = m.s.sizes();
  EXPECT_EQ(sz.queries[0], 1u);
  EXPECT_EQ(sz.databases, 1u);
  EXPECT_EQ(sz.tags, 1u);

  // Swept families come back on their next event, through the raw-text shortcut too.
  idle.duration = 1ms;
  m.s.OnEvent(*idle.build());
  m.s.OnEvent(*idle.build());
  auto s = m.s.OnSecondTick(kT0 + 1s);
  ASSERT_TRUE(s);
  auto p = points(*s);
  EXPECT_EQ(p["host.dbs.olddb.tput"], 2);
  EXPECT_EQ(p["host.dbs.appdb.tput"], 1);
  EXPECT_EQ(p["host.queries.tagged.app.batch.tput"], 2);
  EXPECT_EQ(p["host.queries.q.0000000000000001.tput"], 2);

  // A minute with nothing counted since the last flush empties every set.
  m.s.OnMinuteTick(kT0 + 60s);
  sz = m.s.sizes();
  EXPECT_EQ(sz.queries[0] + sz.databases + sz.users + sz.callers + sz.verbs + sz.tags, 0u);

  // The families looked up last were among those swept: the next event makes them anew.
  m.s.OnEvent(*idle.build());
  s = m.s.OnSecondTick(kT0 + 61s);
  ASSERT_TRUE(s);
  p = points(*s);
  EXPECT_EQ(p["host.dbs.olddb.tput"], 1);
  EXPECT_EQ(p["host.queries.q.0000000000000001.tput"], 1);
  EXPECT_EQ(m.s.sizes().databases, 1u);
  EXPECT_EQ(m.s.sizes().queries[0], 1u);
}

TEST(SampleMetrics, RawTextsThatScrubToTheSameNameShareOneFamily) {
  Sampler m;
  for (std::string db : {"AppDB", "appdb", "APPDB"}) {
    FakeEvent e;
    e.database = db;
    m.s.OnEvent(*e.build());
  }
  FakeEvent e;
  e.database = "...";
  m.s.OnEvent(*e.build());
  EXPECT_EQ(m.s.sizes().databases, 1u);
  auto s = m.s.OnSecondTick(kT0);
  ASSERT_TRUE(s);
  EXPECT_EQ(points(*s)["host.dbs.appdb.tput"], 3);
}

// ---- The task loop, driven by an injected clock --------------------------------------------

// A clock of the test's own, a day ahead of the real one: the task reads the time only from it
// and waits on the real clock for what it says remains to the next tick (under a second).
struct FakeClock {
  std::atomic<int64_t> ns;
  std::atomic<int> reads = 0;
  FakeClock()
      : ns((std::chrono::system_clock::now() + 24h).time_since_epoch() / 1s * 1'000'000'000 + 200'000'000) {}
  util::NowFn fn() {
    return [this] {
      ++reads;
      return util::Time(util::Duration(ns.load()));
    };
  }
  void advance(util::Duration d) { ns += d.count(); }
  // Until the task has read the time it starts its ticks from.
  bool waitRead() const {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (reads.load() == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST(SampleMetricsTask, FlushesOnTheSecondTickAndEndsWhenClosed) {
  FakeClock clock;
  util::Chan<Sample> samples(4);
  std::atomic<int> oks = 0;
  clock.ns = clock.ns / 60'000'000'000 * 60'000'000'000 + 30'200'000'000;  // half a minute in
  SampleMetricsOptions o;
  o.latencyHistogram = true;
  std::atomic<size_t> passedOn = 0;  // every counted event is handed on to the next consumer
  SharedSampler sampler(
      7, false, o, [&](auto, auto, auto) { ++oks; }, [&](const pgsql::EventPtr&) { ++passedOn; });
  std::jthread task([&] { sampler.Run(samples, clock.fn()); });
  // A failed assertion leaves through the close, so that the task ends and is joined.
  const std::unique_ptr<SharedSampler, void (*)(SharedSampler*)> closeAtEnd(
      &sampler, [](SharedSampler* s) { s->Close(); });
  sampler.Put(FakeEvent{}.build());
  ASSERT_TRUE(clock.waitRead());
  clock.advance(900ms);  // past the next whole second
  auto s = samples.recv_until(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 7u);
  EXPECT_EQ(s->Timestamp.Unix(), static_cast<uint32_t>(clock.ns.load() / 1'000'000'000));
  EXPECT_EQ(points(*s)[std::string(kQ) + ".tput"], 1);
  EXPECT_TRUE(pointsUnder(*s, std::string(kQ) + ".latency.b").empty()) << "mid-minute";
  EXPECT_EQ(oks.load(), 1);

  // What the current second holds leaves at the close, at once, stamped as the next tick, and
  // with it the latency buckets of the partial period.
  sampler.Put(FakeEvent{}.build());
  sampler.Put(FakeEvent{}.build());
  const auto closedAt = std::chrono::steady_clock::now();
  sampler.Close();
  task.join();  // returns on its own: not in dry-run mode
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 500ms) << "the close waited for a tick";
  auto last = samples.try_recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Timestamp.Unix(), static_cast<uint32_t>(clock.ns.load() / 1'000'000'000) + 1);
  EXPECT_EQ(points(*last)[std::string(kQ) + ".tput"], 2);
  EXPECT_EQ(pointsUnder(*last, std::string(kQ) + ".latency.b"),
            (std::map<std::string, double>{{std::string(kQ) + ".latency.b85.tput", 3}}));
  EXPECT_FALSE(samples.try_recv());
  EXPECT_EQ(passedOn.load(), 3u);
}

TEST(SampleMetricsTask, DryRunKeepsRunningAfterTheCloseUntilStopped) {
  FakeClock clock;
  util::Chan<Sample> samples(4);
  SharedSampler sampler(7, true, {});
  std::atomic<bool> done = false;
  std::jthread task([&](std::stop_token st) {
    sampler.Run(samples, clock.fn(), st);
    done = true;
  });
  sampler.Close();
  ASSERT_TRUE(clock.waitRead());
  clock.advance(900ms);
  // A dry run flushes every second, also an empty one. (Within 0.8 s of real time; the long
  // deadline is for a loaded machine, where a CI run once saw none within 5 s.)
  EXPECT_TRUE(samples.recv_until(std::chrono::steady_clock::now() + 20s));
  EXPECT_FALSE(done.load());
  task.request_stop();
  task.join();
  EXPECT_TRUE(done.load());
}

// Decoders on several threads count into one sampler while it flushes: nothing is lost or
// counted twice (and ThreadSanitizer sees the sharing).
TEST(SampleMetricsTask, EventsFromSeveralThreadsAllCount) {
  util::Chan<Sample> samples(1024);
  SharedSampler sampler(7, false, {});
  std::jthread task([&] { sampler.Run(samples); });
  constexpr int kThreads = 3, kEach = 2000;
  {
    std::vector<std::jthread> decoders;
    for (int i = 0; i < kThreads; i++)
      decoders.emplace_back([&] {
        for (int k = 0; k < kEach; k++) sampler.Put(FakeEvent{}.build());
      });
  }
  sampler.Close();
  task.join();
  double total = 0;
  while (auto s = samples.try_recv()) total += points(*s)[std::string(kQ) + ".tput"];
  EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
}  // namespace zurid::metrics
