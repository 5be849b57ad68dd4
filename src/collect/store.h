#pragma once
// Where the collector keeps what it received, and what the views read back. Two back ends
// with one schema: an embedded SQLite file (the default) and a shared PostgreSQL database
// (many collectors writing into one; its time-ordered tables partitioned by day).
//
// Schema (times are whole seconds since the epoch; query ids are stored as signed 64-bit
// numbers with the same bits):
//   families(id, digest, first_seen, last_seen)
//   points(ts, host, kind, family, name, calls, time_us, latency_us, rows, errors, warnings,
//          slow, no_index, no_good_index)            -- per-second counters of one family
//   point_errors(ts, host, kind, family, name, code, count)
//   point_buckets(ts, host, kind, family, name, bucket, count)  -- latency buckets, when sent
//   agent_points(ts, host, name, value, type)        -- the agent's own metrics
//   samples(ts, host, query, db, usr, origin, latency, text, truncated, error, warnings, conn)
//   checkins(ts, host, agent, pid, version, started, sha, tasks)  -- tasks as JSON
//   events(ts, host, start, uuid, type, category, metric, duration, level, score, digest,
//          message, meta, action)
//   agent_configs(ts, host, agent, config)           -- the reported configuration, JSON
//   profiles(ts, host, agent, profile, data)
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collect/points.h"
#include "metrics/query_sample.h"
#include "util/error.h"

namespace zurid::collect {

struct FamilyRow {
  uint64_t id = 0;
  std::string digest;
  uint32_t seen = 0;
};

struct SampleRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  uint64_t query = 0;
  std::string db, user, origin;
  double latency = 0;  // seconds
  std::string text;
  bool truncated = false;
  std::string error;
  uint32_t warnings = 0;
  std::string connectionId;
};

// The row of a sample that arrived at `arrival` (its time when it has none) from the host
// `hostIfNone` (its host when it names none).
SampleRow SampleRowOf(const metrics::QuerySample& s, uint32_t arrival, uint64_t hostIfNone);

struct CheckinRow {
  uint32_t ts = 0;  // when it arrived
  uint64_t host = 0;
  std::string agent;
  int64_t pid = 0;
  std::string version;
  uint32_t started = 0;
  std::string sha;
  std::string tasks;  // JSON list of {name, status, event, ts}
};

struct EventRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  uint32_t start = 0;
  std::string uuid, type, category, metric;
  double duration = 0;
  std::string level;
  double score = 0;
  uint64_t digest = 0;
  std::string message, meta, action;
};

struct ConfigRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  std::string agent;
  std::string config;  // JSON object
};

struct ProfileRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  std::string agent, profile;
  std::string data;
};

// Everything written in one transaction.
struct Batch {
  std::vector<FamilyRow> families;
  std::vector<PointRow> points;
  std::vector<ErrorRow> errors;
  std::vector<BucketRow> buckets;
  std::vector<AgentPointRow> agentPoints;
  std::vector<SampleRow> samples;
  std::vector<CheckinRow> checkins;
  std::vector<EventRow> events;
  std::vector<ConfigRow> configs;
  std::vector<ProfileRow> profiles;
  bool empty() const {
    return families.empty() && points.empty() && errors.empty() && buckets.empty() && agentPoints.empty() &&
           samples.empty() && checkins.empty() && events.empty() && configs.empty() && profiles.empty();
  }
  std::size_t size() const {
    return families.size() + points.size() + errors.size() + buckets.size() + agentPoints.size() +
           samples.size() + checkins.size() + events.size() + configs.size() + profiles.size();
  }
  void append(Batch&& o);
};

// ---- What the views read ------------------------------------------------------------------------

// Latency buckets merged over seconds (and hosts, actions): (bucket, count) in bucket order.
using Buckets = std::vector<std::pair<int, double>>;

// The q-quantile (0 < q <= 1) of merged buckets in microseconds: the middle of the bucket that
// holds the ceil(q * n)-th smallest duration (so within 4.4 % of it); 0 when there are none.
double Quantile(const Buckets& b, double q);

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0, p999 = 0;  // microseconds; all 0 without buckets
  bool known() const { return p50 > 0; }
};
Percentiles PercentilesOf(const Buckets& b);

// One query family over a window: sums over its seconds (all actions together).
struct FamilySummary {
  uint64_t id = 0;
  std::string digest;
  double calls = 0, timeUs = 0, rows = 0, errors = 0;
  double worstLatencyUs = 0;     // the highest per-second mean in the window
  uint32_t seconds = 0;          // points in the window (a second per host and action)
  uint32_t first = 0, last = 0;  // its first and last second with data
  Percentiles latency;           // from the latency buckets, when the agents send them
  // Agents send their buckets once per histogram period, stamped with the period's end. When
  // no period ends inside the window (one shorter than the period), the percentiles are those
  // of the latest period ending before it, and this is its end; 0 when the window's own.
  uint32_t latencyPeriodEnd = 0;
};

// A family of another dimension (database, user, client, verb, tag) over a window.
struct DimensionSummary {
  std::string kind, name;  // kind: "db", "user", "caller", "verb", "tag"
  double calls = 0, timeUs = 0, rows = 0, errors = 0;
};

// One second of one bucket, for the heat map.
struct BucketPoint {
  uint32_t ts = 0;
  int bucket = 0;
  double count = 0;
};

// Samples of a family counted by where they came from.
struct SampleGroup {
  std::string db, user, origin;
  double count = 0, latency = 0;  // latency: the mean, seconds
};

// The latest value of an agent's own metric.
struct AgentValue {
  uint64_t host = 0;
  std::string name;
  double value = 0;
  char type = 'g';
};

struct SeriesPoint {
  uint32_t ts = 0;
  double calls = 0, timeUs = 0, latencyUs = 0, errors = 0;
};

struct ErrorCount {
  std::string code;
  double count = 0;
};

struct Window {
  uint32_t since = 0, until = 0;  // [since, until)
};

class Store {
 public:
  virtual ~Store() = default;
  virtual util::Result<void> Write(const Batch& b) = 0;
  // Deletes everything older than `cutoff`.
  virtual util::Result<void> Retain(uint32_t cutoff) = 0;

  virtual util::Result<std::vector<FamilySummary>> Families(Window w) = 0;
  virtual util::Result<std::vector<SeriesPoint>> Series(uint64_t family, Window w) = 0;
  virtual util::Result<std::vector<ErrorCount>> Errors(uint64_t family, Window w) = 0;
  virtual util::Result<std::vector<SampleRow>> Samples(uint64_t family, Window w, int limit) = 0;
  virtual util::Result<std::string> Digest(uint64_t family) = 0;
  // The latest check-in of every (host, agent).
  virtual util::Result<std::vector<CheckinRow>> Checkins() = 0;
  virtual util::Result<std::vector<EventRow>> Events(int limit) = 0;
  // The newest second with a point (0 when there is none).
  virtual util::Result<uint32_t> LastPoint() = 0;

  // The family's buckets per period end in the window; when none ends in it, those of the
  // family's latest period ending before it (up to an hour back).
  virtual util::Result<std::vector<BucketPoint>> BucketSeries(uint64_t family, Window w) = 0;
  virtual util::Result<std::vector<DimensionSummary>> Dimensions(Window w) = 0;
  virtual util::Result<std::vector<SampleGroup>> SampleGroups(uint64_t family, Window w) = 0;
  virtual util::Result<std::vector<AgentValue>> AgentValues() = 0;
};

// "postgresql://..." (or "postgres://...") opens the shared database; anything else is a
// directory that holds the SQLite file.
util::Result<std::unique_ptr<Store>> OpenStore(const std::string& store, const std::string& dataDir);
util::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);
util::Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& uri);

// The query ids travel as signed 64-bit integers in both databases.
inline int64_t ToDb(uint64_t v) { return static_cast<int64_t>(v); }
inline uint64_t FromDb(int64_t v) { return static_cast<uint64_t>(v); }

}  // namespace zurid::collect
