// The store, the same cases on both back ends: SQLite in a temporary file, and a throw-away
// PostgreSQL server (skipped, with the reason, when it cannot be started).
#include "collect/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "collect/pg_server.h"
#include "collect/sql.h"
#include "metrics/latency_histogram.h"

namespace zurid::collect {
namespace {

// Being noon, it leaves twelve hours on either side: the offsets of seconds and minutes used below
// stay in one UTC day, and thus in one daily partition on PostgreSQL, unless a test moves by whole
// days.
constexpr uint32_t kT0 = 1765800000;           // a whole day: 2025-12-15 12:00:00 UTC is inside it
constexpr uint64_t kBig = 0xfedcba9876543210;  // above INT64_MAX: stored with the same bits

// The server starts on the first call, which comes from the PostgreSQL cases alone; a run filtered
// to SQLite does not pay for it. The cases share the server and get a database each.
testing::PgServer& pg() {
  static testing::PgServer s;  // stopped when the test program ends
  return s;
}

// A point of family kind "q" on host 42. The latency is stored as given and not derived from time
// and calls, so tests can pick values that show whether it is summed or replaced.
PointRow point(uint32_t ts, uint64_t family, double calls, double timeUs, double latency, double errors = 0) {
  PointRow p;
  p.key = FamilyKey{ts, 42, "q", family, ""};
  p.calls = calls;
  p.timeUs = timeUs;
  p.latencyUs = latency;
  p.errors = errors;
  return p;
}

// Gives each case an empty store on the back end named by the parameter. Of dir_ and uri_ only the
// one in use is set; tests that open a second connection choose between them by the same
// parameter.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Shared by all cases of the program, so directories and databases get distinct names. The
    // process id in the directory name also keeps parallel runs apart.
    static int n = 0;
    if (GetParam() == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() /
             ("zurid-store-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
      std::filesystem::create_directories(dir_);
      auto s = OpenStore("", dir_.string());
      ASSERT_TRUE(s) << s.error().msg;
      store_ = std::move(*s);
    } else {
      // Skipping in SetUp keeps the test body from running, so the bodies can use store_ without
      // checking it.
      if (!pg().ok()) GTEST_SKIP() << "no PostgreSQL for the test: " << pg().why();
      uri_ = pg().NewDatabase("store" + std::to_string(n++));
      auto s = OpenStore(uri_, "");
      ASSERT_TRUE(s) << s.error().msg;
      store_ = std::move(*s);
    }
  }
  void TearDown() override {
    // The store is closed before its directory is removed. On PostgreSQL dir_ is empty and nothing
    // is deleted here; the databases go with the server.
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<Store> store_;
  std::filesystem::path dir_;
  std::string uri_;
};

TEST_P(StoreTest, WhatIsWrittenIsReadBackByTheViews) {
  Batch b;
  b.families = {{kBig, "SELECT * FROM t WHERE id = ?", kT0}, {0xab, "UPDATE t SET x = ?", kT0}};
  b.points = {point(kT0, kBig, 10, 5000, 500), point(kT0 + 1, kBig, 30, 6000, 200, 2),
              point(kT0 + 1, 0xab, 1, 90000, 90000)};
  // A row of kind "db" with family 0. It shares the table with the query points but must not
  // appear among the families, which are counted as two.
  PointRow db;
  db.key = FamilyKey{kT0, 42, "db", 0, "app"};
  db.calls = 11;
  b.points.push_back(db);
  b.errors = {ErrorRow{FamilyKey{kT0 + 1, 42, "q", kBig, ""}, "42p01", 2}};
  // Sample texts are bytes: a NUL and a byte that is not UTF-8 survive.
  b.samples = {SampleRow{kT0 + 1, 42, kBig, "app", "alice", "10.0.0.1", 0.0005,
                         std::string("SELECT 1\0\xff", 10), true, "", 0, "c1"}};
  // Two check-ins of one agent on one host, a minute apart: one row is kept, and it carries the
  // later task list.
  b.checkins = {CheckinRow{kT0, 42, "da-zurid-eduva", 100, "1.6", kT0 - 5, "abc", R"([{"name":"x"}])"},
                CheckinRow{kT0 + 60, 42, "da-zurid-eduva", 100, "1.6", kT0 - 5, "abc", R"([{"name":"y"}])"}};
  b.events = {EventRow{kT0, 42, kT0, "u-1", "Agent Startup", "", "", 0, "info", 0, 0, "starting", "", ""}};
  b.agentPoints = {AgentPointRow{kT0, 42, "agents.hv_pgsql_query.queries.tput", 41, 'd'}};
  b.configs = {ConfigRow{kT0, 42, "da-zurid-eduva", R"({"a":"1"})"}};
  b.profiles = {ProfileRow{kT0, 42, "da-zurid-eduva", "cpu", std::string("\x00\x01pprof", 7)}};
  ASSERT_TRUE(store_->Write(b));
  // A late datagram for a second already written adds to it.
  Batch late;
  // Same key as the first point of the batch above. Calls, time and errors add up while the
  // latency is replaced, so this second ends with 15 calls, 6000 us and a latency of 100.
  late.points = {point(kT0, kBig, 5, 1000, 100)};
  late.families = {{kBig, "", kT0 + 1}};  // an empty digest does not erase the known one
  ASSERT_TRUE(store_->Write(late));

  // The end of a window is exclusive: this one covers kT0 and kT0 + 1.
  const Window w{kT0, kT0 + 2};
  auto fams = store_->Families(w);
  ASSERT_TRUE(fams) << fams.error().msg;
  ASSERT_EQ(fams->size(), 2u);
  // Chosen by id, as this test does not rely on the order Families() returns.
  const FamilySummary* big = fams->at(0).id == kBig ? &fams->at(0) : &fams->at(1);
  EXPECT_EQ(big->digest, "SELECT * FROM t WHERE id = ?");
  // 10 + 5 from the first second and 30 from the next. The time adds up the same way: 5000 + 1000
  // + 6000 = 12000.
  EXPECT_EQ(big->calls, 45);
  EXPECT_EQ(big->timeUs, 12000);
  EXPECT_EQ(big->errors, 2);
  EXPECT_EQ(big->worstLatencyUs, 200) << "the later mean of a rewritten second stands";
  // Seconds are counted, not writes: three points went in for two distinct seconds.
  EXPECT_EQ(big->seconds, 2u);

  auto series = store_->Series(kBig, w);
  ASSERT_TRUE(series);
  ASSERT_EQ(series->size(), 2u);
  EXPECT_EQ((*series)[1].ts, kT0 + 1);
  EXPECT_EQ((*series)[1].latencyUs, 200);
  auto errors = store_->Errors(kBig, w);
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].code, "42p01");
  auto samples = store_->Samples(kBig, w, 10);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1u);
  // Ten bytes, with the length given because of the NUL. Storing the text as a C string would cut
  // it to eight.
  EXPECT_EQ((*samples)[0].text, std::string("SELECT 1\0\xff", 10));
  EXPECT_TRUE((*samples)[0].truncated);
  EXPECT_EQ((*samples)[0].query, kBig);
  auto checkins = store_->Checkins();
  ASSERT_TRUE(checkins);
  ASSERT_EQ(checkins->size(), 1u);
  EXPECT_EQ((*checkins)[0].tasks, R"([{"name":"y"}])");
  auto events = store_->Events(10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].type, "Agent Startup");
  EXPECT_EQ(store_->LastPoint().value_or(0), kT0 + 1);
  // Starts right after the last point, so a window that let in its neighbour would show here.
  EXPECT_TRUE(store_->Families(Window{kT0 + 2, kT0 + 10})->empty());
}

TEST_P(StoreTest, LatencyBucketsMergeIntoPercentilesAndAHeatMap) {
  // kBig: 1000 calls over two seconds and two hosts: 980 in bucket 80 (1 ms), 15 in 120, 5 in 160.
  Batch b;
  b.points = {point(kT0, kBig, 600, 1, 1), point(kT0 + 1, kBig, 400, 1, 1), point(kT0, 0xab, 1, 1, 1)};
  // The second host gets a point without calls, so the 1000 calls stay as they are while its
  // buckets still have to merge with those of host 42.
  b.points.push_back(point(kT0, kBig, 0, 0, 0));
  b.points.back().key.host = 43;
  auto bucket = [](uint32_t ts, uint64_t host, uint64_t family, int i, double n) {
    return BucketRow{FamilyKey{ts, host, "q", family, ""}, i, n};
  };
  // Six rows: bucket 80 holds 590 + 10 + 380 = 980, bucket 120 holds 10 + 5 = 15 and bucket 160
  // holds 5, together the 1000 calls.
  b.buckets = {bucket(kT0, 42, kBig, 80, 590),     bucket(kT0, 43, kBig, 80, 10),
               bucket(kT0 + 1, 42, kBig, 80, 380), bucket(kT0, 42, kBig, 120, 10),
               bucket(kT0 + 1, 42, kBig, 120, 5),  bucket(kT0 + 1, 42, kBig, 160, 5)};
  ASSERT_TRUE(store_->Write(b));
  Batch late;  // a resent bucket adds up
  // Adding 0 must leave the 5 in place. If the row were overwritten, the total would fall to 995
  // and the 99.9th percentile would move from bucket 160 down to 120.
  late.buckets = {bucket(kT0 + 1, 42, kBig, 160, 0)};
  ASSERT_TRUE(store_->Write(late));

  auto fams = store_->Families(Window{kT0, kT0 + 2});
  ASSERT_TRUE(fams) << fams.error().msg;
  ASSERT_EQ(fams->size(), 2u);
  const FamilySummary& big = fams->at(0).id == kBig ? fams->at(0) : fams->at(1);
  const FamilySummary& small = fams->at(0).id == kBig ? fams->at(1) : fams->at(0);
  EXPECT_EQ(big.first, kT0);
  EXPECT_EQ(big.last, kT0 + 1);
  // The 500th, 950th, 990th and 999th smallest: buckets 80, 80, 120, 160.
  EXPECT_DOUBLE_EQ(big.latency.p50, metrics::LatencyBucketMiddleUs(80));
  // Counted from the fastest, calls 1 to 980 lie in bucket 80, 981 to 995 in 120 and 996 to 1000
  // in 160. A percentile is reported as the middle of the bucket its rank falls into.
  EXPECT_DOUBLE_EQ(big.latency.p95, metrics::LatencyBucketMiddleUs(80));
  EXPECT_DOUBLE_EQ(big.latency.p99, metrics::LatencyBucketMiddleUs(120));
  EXPECT_DOUBLE_EQ(big.latency.p999, metrics::LatencyBucketMiddleUs(160));
  EXPECT_FALSE(small.latency.known()) << "a family without buckets has no percentiles";

  auto cells = store_->BucketSeries(kBig, Window{kT0, kT0 + 2});
  ASSERT_TRUE(cells);
  // Six rows give five cells, since bucket 80 of the first second comes from two hosts. Cells are
  // ordered by second and then by bucket, which the indexes below rely on.
  ASSERT_EQ(cells->size(), 5u);
  EXPECT_EQ((*cells)[0].ts, kT0);
  EXPECT_EQ((*cells)[0].bucket, 80);
  EXPECT_EQ((*cells)[0].count, 600) << "the hosts of one second merge";
  EXPECT_EQ((*cells)[4].bucket, 160);
  // Only the first second: the tail is not in it.
  auto first = store_->Families(Window{kT0, kT0 + 1});
  ASSERT_TRUE(first);
  for (const auto& f : *first) {
    if (f.id == kBig) {
      // The first second holds 600 + 10 = 610 calls, and the 99.9th percentile is the 610th, in
      // bucket 120.
      EXPECT_DOUBLE_EQ(f.latency.p999, metrics::LatencyBucketMiddleUs(120));
    }
  }
}

TEST_P(StoreTest, BucketsOncePerPeriodMergeOverTheWindowOrComeFromTheLastPeriodBeforeIt) {
  // Calls every second; the buckets of each minute arrive stamped with its end.
  Batch b;
  // Points in each second keep the family present in every window tried below, whether or not a
  // bucket period ends inside it.
  for (uint32_t t = kT0; t < kT0 + 150; ++t) b.points.push_back(point(t, kBig, 10, 1, 1));
  auto bucket = [](uint32_t ts, int i, double n) {
    return BucketRow{FamilyKey{ts, 42, "q", kBig, ""}, i, n};
  };
  b.buckets = {bucket(kT0 + 60, 80, 600), bucket(kT0 + 120, 80, 590), bucket(kT0 + 120, 160, 10)};
  ASSERT_TRUE(store_->Write(b));

  // Each case names a window, the expected percentile, the period end reported and the number of
  // cells. A period end of 0 means that the buckets lie in the window itself; another value names
  // the earlier period they were taken from.
  struct {
    Window w;
    double p99;  // bucket middle expected
    uint32_t periodEnd;
    std::size_t cells;
    const char* what;
  } cases[] = {
      {{kT0, kT0 + 150}, metrics::LatencyBucketMiddleUs(80), 0, 3, "both periods merge: 10 slow of 1200"},
      {{kT0 + 100, kT0 + 150},
       metrics::LatencyBucketMiddleUs(160),
       0,
       2,
       "the period that ends in the window"},
      {{kT0 + 130, kT0 + 140},
       metrics::LatencyBucketMiddleUs(160),
       kT0 + 120,
       2,
       "no period ends in it: the latest before it, said so"},
      {{kT0 + 61, kT0 + 70}, metrics::LatencyBucketMiddleUs(80), kT0 + 60, 1, "not a later one"},
  };
  for (const auto& c : cases) {
    auto fams = store_->Families(c.w);
    ASSERT_TRUE(fams) << fams.error().msg;
    ASSERT_EQ(fams->size(), 1u) << c.what;
    // Over both periods the rank is 1188 of 1200, still among the 1190 fast calls. For the second
    // period alone it is 594 of 600, past its 590 fast ones, so the same 10 slow calls decide the
    // result.
    EXPECT_DOUBLE_EQ(fams->at(0).latency.p99, c.p99) << c.what;
    EXPECT_EQ(fams->at(0).latencyPeriodEnd, c.periodEnd) << c.what;
    auto cells = store_->BucketSeries(kBig, c.w);
    ASSERT_TRUE(cells);
    // The heat map falls back to the earlier period just as the percentiles do, so both views
    // describe the same calls.
    EXPECT_EQ(cells->size(), c.cells) << c.what;
  }
}

TEST_P(StoreTest, ALargeBatchWithRepeatedKeysAddsUpLikeSeparateWrites) {
  // Rows go to the database many to a statement; a key twice in one batch (two datagrams of one
  // second, appended by the writer) must add up as it does across batches.
  Batch b;
  for (uint64_t f = 1; f <= 450; ++f) {
    b.points.push_back(point(kT0, f, 1, 100, 100));
    b.buckets.push_back(BucketRow{FamilyKey{kT0, 42, "q", f, ""}, 70, 1});
  }
  // Every seventh family from 1 to 449 gets a second row with the same keys, at the end of the
  // batch and so far from its first row.
  for (uint64_t f = 1; f <= 450; f += 7) {
    b.points.push_back(point(kT0, f, 2, 300, 150, 1));
    b.buckets.push_back(BucketRow{FamilyKey{kT0, 42, "q", f, ""}, 70, 2});
    b.errors.push_back(ErrorRow{FamilyKey{kT0, 42, "q", f, ""}, "57014", 1});
    b.errors.push_back(ErrorRow{FamilyKey{kT0, 42, "q", f, ""}, "57014", 1});
  }
  ASSERT_TRUE(store_->Write(b));
  auto fams = store_->Families(Window{kT0, kT0 + 1});
  ASSERT_TRUE(fams) << fams.error().msg;
  ASSERT_EQ(fams->size(), 450u);
  for (const auto& f : *fams) {
    // Mirrors the step of the loop above: 1, 8, 15 and so on were written twice.
    const bool twice = (f.id - 1) % 7 == 0;
    // 1 + 2 calls for a repeated key; the time is 100 + 300 = 400. The latency is not summed: the
    // later 150 replaces 100, as it does across batches.
    EXPECT_EQ(f.calls, twice ? 3 : 1) << f.id;
    EXPECT_EQ(f.timeUs, twice ? 400 : 100) << f.id;
    EXPECT_EQ(f.worstLatencyUs, twice ? 150 : 100) << f.id;
    // This count comes from the points, where the repeated row brings one error. The two rows by
    // code are kept separately and add up to 2 in the last check.
    EXPECT_EQ(f.errors, twice ? 1 : 0) << f.id;
  }
  auto cells = store_->BucketSeries(1, Window{kT0, kT0 + 1});
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 1u);
  EXPECT_EQ((*cells)[0].count, 3);
  auto errors = store_->Errors(1, Window{kT0, kT0 + 1});
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].count, 2);
}

TEST(Quantiles, NearestRankOverMergedBuckets) {
  // Without buckets the result is 0 instead of a division or a read past the end.
  EXPECT_EQ(Quantile({}, 0.99), 0);
  const Buckets b = {{10, 99}, {20, 1}};
  EXPECT_DOUBLE_EQ(Quantile(b, 0.99), metrics::LatencyBucketMiddleUs(10));  // the 99th of 100
  // The rank is rounded up: 99.5 of 100 becomes the 100th call, the single one in bucket 20.
  EXPECT_DOUBLE_EQ(Quantile(b, 0.995), metrics::LatencyBucketMiddleUs(20));
  EXPECT_DOUBLE_EQ(Quantile(b, 1), metrics::LatencyBucketMiddleUs(20));
  // Counts may be fractions, so a total below one must still find its bucket.
  EXPECT_DOUBLE_EQ(Quantile({{7, 0.5}}, 0.5), metrics::LatencyBucketMiddleUs(7)) << "scaled counts";
}

TEST_P(StoreTest, RetentionDropsWhatIsOlderThanTheCutoffOnly) {
  // `day` is the midnight before kT0. The points lie three days back, in the last second of the
  // previous day, and 10 seconds into the day; the cutoff is 5 seconds into it, between the last
  // two.
  const uint32_t old = kT0 - 3 * 86400, day = kT0 - kT0 % 86400;
  Batch b;
  b.families = {{1, "old", old}, {2, "new", kT0}};
  b.points = {point(old, 1, 1, 1, 1), point(day - 1, 1, 1, 1, 1), point(day + 10, 2, 1, 1, 1)};
  b.samples = {SampleRow{old, 42, 1, "", "", "", 0, "x", false, "", 0, ""}};
  b.checkins = {CheckinRow{old, 42, "a", 1, "", 0, "", "[]"}};
  ASSERT_TRUE(store_->Write(b));
  // The cutoff falls inside a day: that day's older rows go, its newer ones stay.
  ASSERT_TRUE(store_->Retain(day + 5));
  auto fams = store_->Families(Window{0, kT0 + 86400});
  ASSERT_TRUE(fams);
  ASSERT_EQ(fams->size(), 1u);
  EXPECT_EQ((*fams)[0].id, 2u);
  // Family 1 was last seen at `old`, so its digest goes too. An empty string is the answer for an
  // unknown family, "?" would mean a failed query.
  EXPECT_EQ(store_->Digest(1).value_or("?"), "");
  EXPECT_TRUE(store_->Samples(1, Window{0, kT0}, 10)->empty());
  EXPECT_TRUE(store_->Checkins()->empty());
  if (GetParam() == "postgres") {
    // Whole days went with their partitions; the day of the cutoff kept its own.
    auto db = OpenPostgres(uri_);
    ASSERT_TRUE(db);
    // Asks the catalog for the partitions of `points`. The rows alone could not show whether an
    // old day was dropped as a table or merely emptied.
    auto rows = (*db)->Query(
        "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_class p ON p.oid "
        "= "
        "i.inhparent WHERE p.relname = 'points' ORDER BY 1");
    ASSERT_TRUE(rows);
    // Three days were written or touched by the points' range ends, `old` and the day before the
    // cutoff among them; the one partition left is that of the cutoff's own day.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(AsText((*rows)[0][0]), "points_20251215");
  }
  // Writing again into the day of the cutoff still works.
  Batch again;
  again.points = {point(day + 20, 2, 1, 1, 1)};
  EXPECT_TRUE(store_->Write(again));
}

TEST_P(StoreTest, TwoWritersShareOneDatabase) {
  // A second collector (or, for SQLite, the views' own connection) on the same store.
  auto other = GetParam() == "sqlite" ? OpenStore("", dir_.string()) : OpenStore(uri_, "");
  ASSERT_TRUE(other) << other.error().msg;
  Batch a, b;
  // On PostgreSQL the first write into a new day needs a partition for it. The second writer has
  // its own connection and must cope with finding the day already there.
  a.points = {point(kT0 + 86400 * 2, 7, 1, 10, 10)};  // a day neither has written yet
  b.points = {point(kT0 + 86400 * 2, 7, 2, 20, 10)};
  ASSERT_TRUE(store_->Write(a));
  ASSERT_TRUE((*other)->Write(b));
  auto fams = store_->Families(Window{kT0 + 86400 * 2, kT0 + 86400 * 2 + 1});
  ASSERT_TRUE(fams);
  ASSERT_EQ(fams->size(), 1u);
  // 1 + 2: the key is the same on both connections, so the second write adds to the first instead
  // of failing or replacing it.
  EXPECT_EQ((*fams)[0].calls, 3);
}

// The parameter picks the branch in SetUp and also becomes the suffix of the test name, so one
// back end can be chosen with a test filter.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zurid::collect
