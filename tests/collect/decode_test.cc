// What the collector reads from the aggregator's socket: the binary list of observations
// (checked against Go's own writer and against the agent's encoder), the text lines, and the
// metric names folded into per-second family rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "collect/go_tool.h"
#include "collect/points.h"
#include "collect/udp_receiver.h"
#include "metrics/sample.h"
#include "util/gob_encoder.h"
#include "util/gob_observation_decoder.h"

namespace zurid::collect {
namespace {

namespace gob = util::gob;

struct Got {
  uint64_t host;
  std::string name;
  double value;
  int type;
  uint32_t ts;
  double rate;
  bool operator==(const Got&) const = default;
};

util::Result<std::vector<Got>> decode(std::string_view d) {
  std::vector<Got> out;
  auto n = gob::DecodeObservationStream(d, [&](const gob::ObservationFields& o) {
    out.push_back(Got{o.Host, std::string(o.Name), o.Value, o.Type, o.Timestamp, o.Rate});
  });
  if (!n) return std::unexpected(n.error());
  EXPECT_EQ(*n, out.size());
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(ObservationStream, ReadsWhatGoWrites) {
  bool skipped = false;
  int status = 0;
  const std::string out = testing::RunGoProgram(
      std::string(ZURID_SOURCE_DIR) + "/tests/collect/gob_reference/main.go", &skipped, &status);
  if (skipped) GTEST_SKIP() << "go is not installed: the reference bytes cannot be made";
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);

  const std::vector<Got> want = {
      {42, "host.queries.q.00000000000000ab.tput", 8, 'c', 1447409070, 0},
      {42, "host.queries.q.00000000000000ab.time_us", 12000, 'c', 1447409070, 0},
      {std::numeric_limits<uint64_t>::max(), "agents.hv_pgsql_query.queries.tput", 1e21, 'd', 0xffffffffu, 0},
      {0, "host.totals.queries.latency_us", -0.5, 'g', 0, 2.5},
      {0, "", 0, 't', 0, 0},
  };
  auto a = decode(unhex(first));
  ASSERT_TRUE(a) << a.error().msg;
  EXPECT_EQ(*a, want);
  // Other type ids, learnt from the stream's own definitions.
  auto b = decode(unhex(second));
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_EQ(*b, std::vector<Got>(want.begin(), want.begin() + 2));
  EXPECT_NE(unhex(first).substr(0, 8), unhex(second).substr(0, 8));
}

TEST(ObservationStream, ReadsTheAgentsEncoderAndRejectsEveryDamagedForm) {
  std::vector<metrics::Observation> batch;
  for (int i = 0; i < 50; ++i)
    batch.push_back(
        metrics::Observation{7, "host.dbs.app.tput", double(i) + 0.25, 'c', metrics::Ts(1700000000 + i), 0});
  std::string d, scratch;
  gob::EncodeObservationStream<metrics::Observation>(batch, d, scratch);
  auto got = decode(d);
  ASSERT_TRUE(got) << got.error().msg;
  ASSERT_EQ(got->size(), 50u);
  EXPECT_EQ((*got)[49], (Got{7, "host.dbs.app.tput", 49.25, 'c', 1700000049, 0}));

  // Every cut and a flipped byte at every position: an error or a valid reading, never a crash
  // or a read past the end (the sanitizer build checks the latter).
  for (std::size_t n = 0; n < d.size(); ++n) EXPECT_FALSE(decode(d.substr(0, n))) << n;
  for (std::size_t i = 0; i < d.size(); ++i) {
    std::string bad = d;
    bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    (void)decode(bad);
  }
  EXPECT_FALSE(decode(d + d)) << "two values in one datagram";
  EXPECT_FALSE(decode(std::string(gob::ObservationTypeDefinitions()))) << "definitions without a value";
}

TEST(MetricNames, TakenApartIntoFamilyAndCounter) {
  struct Case {
    std::string_view name, kind;
    uint64_t family;
    std::string_view key, column, code;
  };
  const Case cases[] = {
      {"host.queries.q.0123456789abcdef.tput", "q", 0x0123456789abcdef, "", "calls", ""},
      {"host.queries.e.0123456789abcdef.time_us", "e", 0x0123456789abcdef, "", "time_us", ""},
      {"host.queries.p.00000000000000ff.latency_us", "p", 0xff, "", "latency_us", ""},
      {"host.queries.c.00000000000000ff.affected_rows.tput", "c", 0xff, "", "rows", ""},
      {"host.queries.q.00000000000000ff.errors.42p01.tput", "q", 0xff, "", "error", "42p01"},
      {"host.queries.q.00000000000000ff.errors.tput", "q", 0xff, "", "errors", ""},
      {"host.queries.q.00000000000000ff.no_good_index.tput", "q", 0xff, "", "no_good_index", ""},
      {"host.dbs.app_db.tput", "db", 0, "app_db", "calls", ""},
      {"host.users.alice.warnings.tput", "user", 0, "alice", "warnings", ""},
      {"host.callers.10_0_0_1.slow.tput", "caller", 0, "10_0_0_1", "slow", ""},
      {"host.verbs.select.time_us", "verb", 0, "select", "time_us", ""},
      {"host.queries.tagged.app.web.tput", "tag", 0, "app.web", "calls", ""},
      {"host.totals.queries.tput", "total", 0, "", "calls", ""},
      {"host.totals.queries.tagged.errors.tput", "tagged", 0, "", "errors", ""},
      {"host.queries.q.00000000000000ff.latency.b0.tput", "q", 0xff, "", "bucket", "0"},
      {"host.queries.e.00000000000000ff.latency.b254.tput", "e", 0xff, "", "bucket", "254"},
      // Outside the family vocabulary: kept as the agent's own metrics.
      {"agents.hv_pgsql_query.queries.tput", "", 0, "", "", ""},
      {"host.queries.q.123.tput", "", 0, "", "", ""},
      {"host.queries.x.0123456789abcdef.tput", "", 0, "", "", ""},
      {"host.dbs.app.unknown", "", 0, "", "", ""},
      {"host.queries.q.0123456789abcdef.errors..tput", "", 0, "", "", ""},
      // Latency buckets the agent never makes.
      {"host.queries.q.00000000000000ff.latency.b255.tput", "", 0, "", "", ""},
      {"host.queries.q.00000000000000ff.latency.b07.tput", "", 0, "", "", ""},
      {"host.queries.q.00000000000000ff.latency.b-1.tput", "", 0, "", "", ""},
      {"host.queries.q.00000000000000ff.latency.b.tput", "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    const ParsedName p = ParseMetricName(c.name);
    EXPECT_EQ(p.kind, c.kind) << c.name;
    if (c.kind.empty()) continue;
    EXPECT_EQ(p.family, c.family) << c.name;
    EXPECT_EQ(p.name, c.key) << c.name;
    EXPECT_EQ(p.column, c.column) << c.name;
    EXPECT_EQ(p.code, c.code) << c.name;
    if (c.column == "bucket") {
      EXPECT_EQ(std::to_string(p.bucket), c.code) << c.name;
    }
  }
}

TEST(TextDatagram, LinesAsTheAgentWritesThemAndNothingElse) {
  auto ok = ParseTextDatagram(
      "42 host.queries.q.0123456789abcdef.tput 8 c\nhost.verbs.select.tput 0.5 c\n"
      "42 agents.x.latency 1500us t\n");
  ASSERT_TRUE(ok) << ok.error().msg;
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].host, 42u);
  EXPECT_EQ((*ok)[1].host, 0u);
  EXPECT_EQ((*ok)[1].value, 0.5);
  EXPECT_EQ((*ok)[2].value, 1.5e6) << "durations come back in nanoseconds";
  for (std::string_view bad :
       {"", "\n", "host.x 1", "host.x one c", "host.x 1 q", "x1 host.x 1 c", "host.x 1 cc", "1 2 host.x 1 c",
        "host.x 15 t", "host.x  1 c", "ok.x 1 c\nbroken"}) {
    EXPECT_FALSE(ParseTextDatagram(bad)) << bad;
  }
}

TEST(DatagramSink, FoldsOneSecondOfAFamilyIntoOneRowAndKeepsBadDatagramsOut) {
  BadInput bad;
  DatagramSink sink(bad);
  EXPECT_TRUE(sink.Add(
      "42 host.queries.q.00000000000000ab.tput 4 c\n42 host.queries.q.00000000000000ab.time_us 600 c\n"
      "42 host.queries.q.00000000000000ab.latency_us 150 c\n",
      100));
  EXPECT_TRUE(
      sink.Add("42 host.queries.q.00000000000000ab.errors.tput 1 c\n"
               "42 host.queries.q.00000000000000ab.errors.42p01.tput 1 c\n42 agents.a.b 3 d\n",
               100));
  EXPECT_TRUE(sink.Add("42 host.queries.q.00000000000000ab.tput 9 c\n", 101));
  // A bucket sent twice in one second (a resent datagram) adds up, as the counts do.
  EXPECT_TRUE(sink.Add("42 host.queries.q.00000000000000ab.latency.b57.tput 3 c\n", 100));
  EXPECT_TRUE(sink.Add("42 host.queries.q.00000000000000ab.latency.b57.tput 1 c\n", 100));
  // Half good, half bad: nothing of it is kept.
  EXPECT_FALSE(sink.Add("42 host.queries.q.00000000000000ab.tput 1000 c\nnot a line\n", 100));
  EXPECT_FALSE(sink.Add("\x0c\x01\x02", 100));
  EXPECT_EQ(bad.Total(InputKind::datagram), 2u);

  Batch b = sink.Take(101);
  ASSERT_EQ(b.points.size(), 1u);
  const PointRow& r = b.points[0];
  EXPECT_EQ(r.key.ts, 100u);
  EXPECT_EQ(r.key.family, 0xabu);
  EXPECT_EQ(r.calls, 4);
  EXPECT_EQ(r.timeUs, 600);
  EXPECT_EQ(r.latencyUs, 150);
  EXPECT_EQ(r.errors, 1);
  ASSERT_EQ(b.errors.size(), 1u);
  EXPECT_EQ(b.errors[0].code, "42p01");
  ASSERT_EQ(b.agentPoints.size(), 1u);
  EXPECT_EQ(b.agentPoints[0].name, "agents.a.b");
  ASSERT_EQ(b.buckets.size(), 1u);
  EXPECT_EQ(b.buckets[0].key, r.key);
  EXPECT_EQ(b.buckets[0].bucket, 57);
  EXPECT_EQ(b.buckets[0].count, 4);
  // The later second stays until it is over.
  EXPECT_EQ(sink.Take(UINT32_MAX).points.size(), 1u);
}

}  // namespace
}  // namespace zurid::collect
