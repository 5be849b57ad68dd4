// The store over either database: one schema, one set of statements; the dialects differ only
// in column types, GREATEST/MAX, and PostgreSQL's daily partitions.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "collect/sql.h"
#include "collect/store.h"
#include "metrics/latency_histogram.h"

namespace zurid::collect {
namespace {

// Seconds in a UTC day. The partition bounds are multiples of it: partitions rounds a second down
// to one, and Retain adds it to a day's start to find where the partition ends.
constexpr uint32_t kDay = 86400;

// The tables ordered by time, partitioned by day in PostgreSQL.
constexpr std::string_view kTimeTables[] = {"points",       "point_errors",  "point_buckets",
                                            "agent_points", "samples",       "checkins",
                                            "events",       "agent_configs", "profiles"};

// Builds the whole schema as one script, with the dialect's column types filled in. Each statement
// has IF NOT EXISTS, so Init can run it on every open; that also means that a changed column list
// here leaves a table that already exists as it was. The statements that write and read these
// tables name their columns themselves, so a new column has to be added there too.
std::string schema(Dialect d) {
  const bool pg = d == Dialect::postgres;
  const std::string i64 = pg ? "BIGINT" : "INTEGER";
  const std::string f64 = pg ? "DOUBLE PRECISION" : "REAL";
  const std::string blob = pg ? "BYTEA" : "BLOB";
  // Goes only on tables made through t, and each of those has a ts column. PostgreSQL wants the
  // partition column inside a partitioned table's primary key, so ts cannot be taken out of the
  // keys below.
  const std::string part = pg ? " PARTITION BY RANGE (ts)" : "";
  // Tables with a primary key are kept in its order (SQLite: without a separate row id), so a
  // window of seconds is one sequential range.
  auto t = [&](std::string_view name, std::string cols) {
    // SQLite accepts WITHOUT ROWID only on a table with a primary key. Tables without one, such as
    // samples and events, keep their row id and may hold several equal rows.
    const bool keyed = cols.find("PRIMARY KEY") != std::string::npos;
    return fmt::format("CREATE TABLE IF NOT EXISTS {} ({}){}{};\n", name, cols, part,
                       keyed && !pg ? " WITHOUT ROWID" : "");
  };
  std::string s;
  // This table is not split by day: it holds one row per query id, updated in place by writeAll
  // and aged out by last_seen in Retain.
  s += fmt::format(
      "CREATE TABLE IF NOT EXISTS families (id {0} PRIMARY KEY, digest TEXT NOT NULL, first_seen {0} NOT "
      "NULL, "
      "last_seen {0} NOT NULL);\n",
      i64);
  // The key is the full FamilyKey. The ON CONFLICT clause in writeAll must name the same columns,
  // or the database refuses the upsert for want of a matching unique key.
  s += t("points",
         fmt::format("ts {0} NOT NULL, host {0} NOT NULL, kind TEXT NOT NULL, family {0} NOT NULL, "
                     "name TEXT NOT NULL, calls {1}, time_us {1}, latency_us {1}, rows {1}, errors {1}, "
                     "warnings {1}, slow {1}, no_index {1}, no_good_index {1}, "
                     "PRIMARY KEY (ts, host, kind, family, name)",
                     i64, f64));
  s += t("point_errors",
         fmt::format("ts {0} NOT NULL, host {0} NOT NULL, kind TEXT NOT NULL, family {0} NOT NULL, "
                     "name TEXT NOT NULL, code TEXT NOT NULL, count {1}, "
                     "PRIMARY KEY (ts, host, kind, family, name, code)",
                     i64, f64));
  s += t("point_buckets",
         fmt::format("ts {0} NOT NULL, host {0} NOT NULL, kind TEXT NOT NULL, family {0} NOT NULL, "
                     "name TEXT NOT NULL, bucket {0} NOT NULL, count {1}, "
                     "PRIMARY KEY (ts, host, kind, family, name, bucket)",
                     i64, f64));
  // Without a primary key, two values of one name in one second are both stored; AgentValues picks
  // one of them when reading.
  s += t("agent_points", fmt::format("ts {0} NOT NULL, host {0} NOT NULL, name TEXT NOT NULL, value {1}, "
                                     "type TEXT NOT NULL",
                                     i64, f64));
  s +=
      t("samples", fmt::format("ts {0} NOT NULL, host {0} NOT NULL, query {0} NOT NULL, db TEXT, usr TEXT, "
                               "origin TEXT, latency {1}, text {2}, truncated {0}, error TEXT, warnings {0}, "
                               "conn TEXT",
                               i64, f64, blob));
  s += t("checkins", fmt::format("ts {0} NOT NULL, host {0} NOT NULL, agent TEXT NOT NULL, pid {0}, "
                                 "version TEXT, started {0}, sha TEXT, tasks TEXT",
                                 i64));
  s += t("events", fmt::format("ts {0} NOT NULL, host {0} NOT NULL, start {0}, uuid TEXT, type TEXT, "
                               "category TEXT, metric TEXT, duration {1}, level TEXT, score {1}, digest {0}, "
                               "message TEXT, meta TEXT, action TEXT",
                               i64, f64));
  s += t("agent_configs",
         fmt::format("ts {0} NOT NULL, host {0} NOT NULL, agent TEXT NOT NULL, config TEXT", i64));
  s += t("profiles", fmt::format("ts {0} NOT NULL, host {0} NOT NULL, agent TEXT NOT NULL, profile TEXT, "
                                 "data {1}",
                                 i64, blob));
  // Queries for one family fix the id and range over ts, so the id comes first in the index. The
  // primary key starts with ts and suits the queries over all families.
  s += "CREATE INDEX IF NOT EXISTS points_family ON points (family, ts);\n";
  s += "CREATE INDEX IF NOT EXISTS point_buckets_family ON point_buckets (family, ts);\n";
  s += "CREATE INDEX IF NOT EXISTS samples_query ON samples (query, ts);\n";
  s += "CREATE INDEX IF NOT EXISTS checkins_agent ON checkins (host, agent, ts);\n";
  return s;
}

// Takes the first second of a day and gives its UTC date as eight digits: 86400 gives 19700102.
// Retain cuts this suffix off a partition's name and parses it back, so the width and the order of
// year, month and day must stay the same in both places.
std::string dayName(uint32_t day) {
  const std::time_t t = static_cast<std::time_t>(day);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Spliced into the WHERE clause of queries about query families. The points table also holds rows
// for databases, users and totals, whose family is 0; without this condition they would be summed
// up as one more family.
const char* kQueryKinds = "kind IN ('q','e','p','c')";
// How far back a window without a histogram period's end looks for the latest one.
constexpr uint32_t kPeriodLookback = 3600;

// A Store over one Db. Init must succeed before any other call, which open sees to. Write goes
// through partitions (PostgreSQL only), writeAll and insertRows; the readers run their statements
// and convert rows by position, so a SELECT list and its r[n] indexes change together. ToDb and
// FromDb carry the unsigned ids through signed columns. Nothing here guards known_, so Write and
// Retain must not run at the same time on one store.
class SqlStore final : public Store {
 public:
  // db_ is declared before pg_, so it is already set when pg_ asks it for the dialect. With the
  // members swapped, the call would go through an empty pointer.
  explicit SqlStore(std::unique_ptr<Db> db) : db_(std::move(db)), pg_(db_->dialect() == Dialect::postgres) {}

  util::Result<void> Init() {
    if (!pg_) return db_->Script(schema(db_->dialect()));
    // Collectors started together on a new database would race each other's CREATE TABLE IF NOT
    // EXISTS (the catalogue's own unique keys fail the loser): one makes the schema at a time.
    if (auto r = db_->Query("SELECT pg_advisory_lock(7283401029)"); !r) return std::unexpected(r.error());
    // The lock belongs to the session, so the unlock runs whether or not the script succeeded;
    // returning early on a failed script would keep other collectors waiting for as long as this
    // connection lives. An error of the script is reported ahead of one from the unlock.
    auto made = db_->Script(schema(db_->dialect()));
    auto unlocked = db_->Query("SELECT pg_advisory_unlock(7283401029)");
    if (!made) return made;
    if (!unlocked) return std::unexpected(unlocked.error());
    return {};
  }

  // Stores a batch whole or not at all: the first failing statement leads to a rollback and its
  // error is returned. An empty batch touches nothing. A batch that was committed must not be
  // written again, because its counters would be added to the stored ones a second time.
  util::Result<void> Write(const Batch& b) override {
    if (b.empty()) return {};
    if (pg_) {
      // Done before BEGIN, as PostgreSQL aborts a transaction at its first error: a lost race for
      // a partition would then make the following statements fail too, including the check that
      // the partition is there. It also keeps known_ true when the batch itself is rolled back.
      if (auto r = partitions(b); !r) return r;
    }
    // IMMEDIATE takes SQLite's write lock at the start, so a competing writer is met here, before
    // any row has been written, rather than part way through the batch.
    if (auto r = db_->Script(pg_ ? "BEGIN" : "BEGIN IMMEDIATE"); !r) return r;
    auto r = writeAll(b);
    if (!r) {
      (void)db_->Script("ROLLBACK");
      return r;
    }
    return db_->Script("COMMIT");
  }

  // Removes what is older than cutoff; rows of the second cutoff itself stay. With cutoff 200000,
  // the partition of day 86400 ends at 172800 and is dropped whole, while that of day 172800 ends
  // at 259200 and loses only its rows below 200000. The steps share no transaction, so after a
  // failure some data may be gone already, and a later call can finish the rest.
  util::Result<void> Retain(uint32_t cutoff) override {
    if (pg_) {
      // Whole days go with their partition; the day that straddles the cutoff by rows.
      for (std::string_view table : kTimeTables) {
        const SqlValue p[] = {std::string(table)};
        auto rows = db_->Query(
            "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
            "JOIN pg_class p ON p.oid = i.inhparent WHERE p.relname = ?",
            p);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) {
          const std::string name = AsText(row[0]);
          // Partitions made by other collectors (or before a restart) too: the day is in the name.
          if (name.size() == table.size() + 9) {
            // A partition's name is nine characters longer than its table's, for an underscore and
            // eight digits: points_19700102 has 15 against 6. Names of another length are left
            // alone. timegm reads the fields as UTC, which undoes the gmtime_r in dayName.
            std::tm tm{};
            const std::string ymd = name.substr(table.size() + 1);
            tm.tm_year = std::atoi(ymd.substr(0, 4).c_str()) - 1900;
            tm.tm_mon = std::atoi(ymd.substr(4, 2).c_str()) - 1;
            tm.tm_mday = std::atoi(ymd.substr(6, 2).c_str());
            const auto day = static_cast<uint32_t>(timegm(&tm));
            // day + kDay is the first second after the partition, so with equality its last second
            // is still just below cutoff and the whole partition may go.
            if (day + kDay <= cutoff) {
              if (auto r = db_->Script(fmt::format("DROP TABLE IF EXISTS {}", name)); !r) return r;
            }
          }
        }
      }
      // Dropped days must leave known_ too. Otherwise a late batch for such a day would skip
      // making the partition, and its insert would find no partition to go into.
      std::erase_if(known_, [&](uint32_t d) { return d + kDay <= cutoff; });
    }
    const SqlValue c[] = {static_cast<int64_t>(cutoff)};
    // For SQLite this loop does all the work on the time tables; for PostgreSQL it clears the
    // older part of the straddling day. The table's name is formatted in because a placeholder can
    // stand only for a value.
    for (std::string_view table : kTimeTables) {
      if (auto r = db_->Exec(fmt::format("DELETE FROM {} WHERE ts < ?", table), c); !r) return r;
    }
    // Goes by the latest time a family was seen, so one that still turns up keeps its digest
    // however long ago it first appeared.
    return db_->Exec("DELETE FROM families WHERE last_seen < ?", c);
  }

  // Works in three steps: a summary per family from points, the latency buckets in a query of
  // their own, and the percentiles put into the matching summary. Buckets of a family without
  // points in the window are passed over. The window is half open, with since in it and until
  // outside, and the summaries come back in no set order.
  util::Result<std::vector<FamilySummary>> Families(Window w) override {
    const SqlValue p[] = {static_cast<int64_t>(w.since), static_cast<int64_t>(w.until)};
    // The LEFT JOIN keeps a family that has points but no row in families; COALESCE makes its
    // digest an empty string.
    auto rows = db_->Query(
        // Folded first, then joined: one digest lookup per family instead of one per point.
        fmt::format(
            "SELECT a.family, COALESCE(f.digest, ''), a.calls, a.time_us, a.rows, a.errors, a.worst, a.secs, "
            "a.first, a.last "
            "FROM (SELECT family, SUM(calls) AS calls, SUM(time_us) AS time_us, SUM(rows) AS rows, "
            "SUM(errors) AS errors, MAX(latency_us) AS worst, COUNT(*) AS secs, MIN(ts) AS first, "
            "MAX(ts) AS last FROM points "
            "WHERE ts >= ? AND ts < ? AND {} GROUP BY family) a LEFT JOIN families f ON f.id = a.family",
            kQueryKinds),
        p);
    if (!rows) return std::unexpected(rows.error());
    std::vector<FamilySummary> out;
    out.reserve(rows->size());
    // Leads from a family id to its place in out, so that finish can find the summary. An index
    // stays right while out grows.
    std::unordered_map<uint64_t, std::size_t> at;
    for (const auto& r : *rows) {
      FamilySummary f;
      f.id = FromDb(AsInt(r[0]));
      f.digest = AsText(r[1]);
      f.calls = AsDouble(r[2]);
      f.timeUs = AsDouble(r[3]);
      f.rows = AsDouble(r[4]);
      f.errors = AsDouble(r[5]);
      f.worstLatencyUs = AsDouble(r[6]);
      f.seconds = static_cast<uint32_t>(AsInt(r[7]));
      f.first = static_cast<uint32_t>(AsInt(r[8]));
      f.last = static_cast<uint32_t>(AsInt(r[9]));
      at.emplace(f.id, out.size());
      out.push_back(std::move(f));
    }
    // The latency buckets merged over the periods that end in the window, family by family;
    // a window in which no period ends takes the latest one before it.
    const char* kMerged =
        "SELECT family, bucket, SUM(count) FROM point_buckets WHERE ts >= ? AND ts < ? AND {} "
        "GROUP BY family, bucket ORDER BY family, bucket";
    // The same two parameters serve again, as both statements have the ts range as their only
    // placeholders. fmt::runtime is needed because kMerged is not a compile-time format string.
    auto buckets = db_->Query(fmt::format(fmt::runtime(kMerged), kQueryKinds), p);
    if (!buckets) return std::unexpected(buckets.error());
    uint32_t periodEnd = 0;
    if (buckets->empty()) {
      // The search stops at since, because the window itself gave nothing, and starts an hour
      // before until: a window from 9700 to 10000 looks at the seconds 6400 to 9699.
      const SqlValue before[] = {
          static_cast<int64_t>(w.until > kPeriodLookback ? w.until - kPeriodLookback : 0),
          static_cast<int64_t>(w.since)};
      auto last = db_->Query(
          fmt::format("SELECT MAX(ts) FROM point_buckets WHERE ts >= ? AND ts < ? AND {}", kQueryKinds),
          before);
      if (!last) return std::unexpected(last.error());
      // MAX over no rows still gives one row, holding NULL, so a result that is not empty does not
      // yet mean that a period was found.
      if (!last->empty() && AsInt((*last)[0][0]) > 0) {
        periodEnd = static_cast<uint32_t>(AsInt((*last)[0][0]));
        // A range one second wide, which is just the period found. That second is the latest over
        // all families, so a family without buckets in it gets no percentiles.
        const SqlValue at[] = {int64_t{periodEnd}, int64_t{periodEnd} + 1};
        buckets = db_->Query(fmt::format(fmt::runtime(kMerged), kQueryKinds), at);
        if (!buckets) return std::unexpected(buckets.error());
      }
    }
    Buckets merged;
    // Closes one family's run of rows: fills in the percentiles if the family has a summary, and
    // empties merged for the next. latencyPeriodEnd is 0 when the buckets came from the window
    // itself and holds the earlier second when they were borrowed from before it.
    auto finish = [&](uint64_t family) {
      if (auto it = at.find(family); it != at.end() && !merged.empty()) {
        out[it->second].latency = PercentilesOf(merged);
        out[it->second].latencyPeriodEnd = periodEnd;
      }
      merged.clear();
    };
    uint64_t current = 0;
    // Works on runs of equal ids, so it relies on ORDER BY family, bucket. For the family and
    // bucket pairs (5, 1), (5, 2), (9, 1) the third row finishes family 5, and the call after the
    // loop finishes 9. The ascending buckets within a run are also what Quantile needs.
    for (const auto& r : *buckets) {
      const uint64_t family = FromDb(AsInt(r[0]));
      if (family != current && !merged.empty()) finish(current);
      current = family;
      merged.emplace_back(static_cast<int>(AsInt(r[1])), AsDouble(r[2]));
    }
    if (!merged.empty()) finish(current);
    return out;
  }

  // Gives counts per second and bucket, summed over hosts and query actions. Unlike Families,
  // which borrows one second for all, the look back here finds the latest second of this family
  // alone.
  util::Result<std::vector<BucketPoint>> BucketSeries(uint64_t family, Window w) override {
    const SqlValue p[] = {ToDb(family), static_cast<int64_t>(w.since), static_cast<int64_t>(w.until)};
    auto rows =
        db_->Query(fmt::format("SELECT ts, bucket, SUM(count) FROM point_buckets WHERE family = ? "
                               "AND ts >= ? AND ts < ? AND {} GROUP BY ts, bucket ORDER BY ts, bucket",
                               kQueryKinds),
                   p);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) {
      const SqlValue before[] = {
          ToDb(family), static_cast<int64_t>(w.until > kPeriodLookback ? w.until - kPeriodLookback : 0),
          static_cast<int64_t>(w.since)};
      // Four placeholders: the id for the outer query, the id again for the inner one, then the
      // start and end of the search. The temporary array lives until the whole statement is done,
      // so the span made from it holds during the call.
      rows =
          db_->Query(fmt::format("SELECT ts, bucket, SUM(count) FROM point_buckets WHERE family = ? AND "
                                 "ts = (SELECT MAX(ts) FROM point_buckets WHERE family = ? AND ts >= ? AND "
                                 "ts < ? AND {0}) AND {0} GROUP BY ts, bucket ORDER BY ts, bucket",
                                 kQueryKinds),
                     std::array<SqlValue, 4>{before[0], before[0], before[1], before[2]});
      if (!rows) return std::unexpected(rows.error());
    }
    std::vector<BucketPoint> out;
    out.reserve(rows->size());
    for (const auto& r : *rows)
      out.push_back(
          BucketPoint{static_cast<uint32_t>(AsInt(r[0])), static_cast<int>(AsInt(r[1])), AsDouble(r[2])});
    return out;
  }

  // Totals per name for the kinds that are not queries, with the largest total time first within a
  // kind. The 4 in ORDER BY means the fourth selected column, SUM(time_us), and has to follow if
  // the columns are moved.
  util::Result<std::vector<DimensionSummary>> Dimensions(Window w) override {
    const SqlValue p[] = {static_cast<int64_t>(w.since), static_cast<int64_t>(w.until)};
    auto rows = db_->Query(
        "SELECT kind, name, SUM(calls), SUM(time_us), SUM(rows), SUM(errors) FROM points "
        "WHERE ts >= ? AND ts < ? AND kind IN ('db','user','caller','verb','tag') GROUP BY kind, name "
        "ORDER BY kind, 4 DESC, name",
        p);
    if (!rows) return std::unexpected(rows.error());
    std::vector<DimensionSummary> out;
    out.reserve(rows->size());
    for (const auto& r : *rows)
      out.push_back(DimensionSummary{AsText(r[0]), AsText(r[1]), AsDouble(r[2]), AsDouble(r[3]),
                                     AsDouble(r[4]), AsDouble(r[5])});
    return out;
  }

  // Counts stored samples, not executions: the mean latency, too, is over the samples alone. The
  // groups come back in no set order.
  util::Result<std::vector<SampleGroup>> SampleGroups(uint64_t family, Window w) override {
    const SqlValue p[] = {ToDb(family), static_cast<int64_t>(w.since), static_cast<int64_t>(w.until)};
    auto rows = db_->Query(
        "SELECT COALESCE(db, ''), COALESCE(usr, ''), COALESCE(origin, ''), COUNT(*), AVG(latency) FROM "
        "samples "
        "WHERE query = ? AND ts >= ? AND ts < ? GROUP BY db, usr, origin",
        p);
    if (!rows) return std::unexpected(rows.error());
    std::vector<SampleGroup> out;
    for (const auto& r : *rows)
      out.push_back(SampleGroup{AsText(r[0]), AsText(r[1]), AsText(r[2]), AsDouble(r[3]), AsDouble(r[4])});
    return out;
  }

  // The inner query finds the latest second of each host and name, and the join fetches the rows
  // of that second. ORDER BY places rows of one key next to each other, so the loop needs to
  // compare only with the last value kept; without it duplicates would get through.
  util::Result<std::vector<AgentValue>> AgentValues() override {
    auto rows = db_->Query(
        "SELECT a.host, a.name, a.value, a.type FROM agent_points a "
        "JOIN (SELECT host, name, MAX(ts) AS ts FROM agent_points GROUP BY host, name) l "
        "ON l.host = a.host AND l.name = a.name AND l.ts = a.ts ORDER BY a.host, a.name");
    if (!rows) return std::unexpected(rows.error());
    std::vector<AgentValue> out;
    for (const auto& r : *rows) {
      AgentValue v{FromDb(AsInt(r[0])), AsText(r[1]), AsDouble(r[2]), 'g'};
      const std::string t = AsText(r[3]);
      if (!t.empty()) v.type = t[0];
      // Two values of one second: keep one.
      if (!out.empty() && out.back().host == v.host && out.back().name == v.name) continue;
      out.push_back(std::move(v));
    }
    return out;
  }

  // One point per second that has rows; a second without any is absent, not zero. The largest
  // stored latency stands only where calls or time is not above zero: with 10 calls and 5000 us in
  // all, the point gets 500.
  util::Result<std::vector<SeriesPoint>> Series(uint64_t family, Window w) override {
    const SqlValue p[] = {ToDb(family), static_cast<int64_t>(w.since), static_cast<int64_t>(w.until)};
    auto rows = db_->Query(fmt::format("SELECT ts, SUM(calls), SUM(time_us), MAX(latency_us), SUM(errors) "
                                       "FROM points WHERE family = ? AND ts >= ? AND ts < ? AND {} "
                                       "GROUP BY ts ORDER BY ts",
                                       kQueryKinds),
                           p);
    if (!rows) return std::unexpected(rows.error());
    std::vector<SeriesPoint> out;
    for (const auto& r : *rows) {
      SeriesPoint s{static_cast<uint32_t>(AsInt(r[0])), AsDouble(r[1]), AsDouble(r[2]), AsDouble(r[3]),
                    AsDouble(r[4])};
      // Several actions or hosts in one second: their mean is the time over the calls.
      if (s.calls > 0 && s.timeUs > 0) s.latencyUs = s.timeUs / s.calls;
      out.push_back(s);
    }
    return out;
  }

  // Sums each error code over hosts and query actions, most frequent first. Equal counts are
  // ordered by code, so the list does not shuffle between calls.
  util::Result<std::vector<ErrorCount>> Errors(uint64_t family, Window w) override {
    const SqlValue p[] = {ToDb(family), static_cast<int64_t>(w.since), static_cast<int64_t>(w.until)};
    auto rows =
        db_->Query(fmt::format("SELECT code, SUM(count) FROM point_errors WHERE family = ? AND ts >= ? "
                               "AND ts < ? AND {} GROUP BY code ORDER BY 2 DESC, code",
                               kQueryKinds),
                   p);
    if (!rows) return std::unexpected(rows.error());
    std::vector<ErrorCount> out;
    for (const auto& r : *rows) out.push_back(ErrorCount{AsText(r[0]), AsDouble(r[1])});
    return out;
  }

  // Newest first, so limit cuts off the oldest; samples of one second come in no set order among
  // themselves. The text was stored as a Blob by writeAll, and AsText gives its bytes back.
  // SampleRow is filled by position, in the order of the SELECT list.
  util::Result<std::vector<SampleRow>> Samples(uint64_t family, Window w, int limit) override {
    const SqlValue p[] = {ToDb(family), static_cast<int64_t>(w.since), static_cast<int64_t>(w.until),
                          static_cast<int64_t>(limit)};
    auto rows = db_->Query(
        "SELECT ts, host, query, db, usr, origin, latency, text, truncated, error, warnings, conn FROM "
        "samples "
        "WHERE query = ? AND ts >= ? AND ts < ? ORDER BY ts DESC LIMIT ?",
        p);
    if (!rows) return std::unexpected(rows.error());
    std::vector<SampleRow> out;
    for (const auto& r : *rows) {
      out.push_back(SampleRow{static_cast<uint32_t>(AsInt(r[0])), FromDb(AsInt(r[1])), FromDb(AsInt(r[2])),
                              AsText(r[3]), AsText(r[4]), AsText(r[5]), AsDouble(r[6]), AsText(r[7]),
                              AsInt(r[8]) != 0, AsText(r[9]), static_cast<uint32_t>(AsInt(r[10])),
                              AsText(r[11])});
    }
    return out;
  }

  // An unknown id gives an empty string and no error, so a caller cannot tell it from a family
  // stored without a digest.
  util::Result<std::string> Digest(uint64_t family) override {
    const SqlValue p[] = {ToDb(family)};
    auto rows = db_->Query("SELECT digest FROM families WHERE id = ?", p);
    if (!rows) return std::unexpected(rows.error());
    return rows->empty() ? std::string() : AsText((*rows)[0][0]);
  }

  // Finds the latest row per host and agent in the same way as AgentValues does per host and name,
  // and likewise depends on ORDER BY to bring duplicates of one second side by side.
  util::Result<std::vector<CheckinRow>> Checkins() override {
    auto rows = db_->Query(
        "SELECT c.ts, c.host, c.agent, c.pid, c.version, c.started, c.sha, c.tasks FROM checkins c "
        "JOIN (SELECT host, agent, MAX(ts) AS ts FROM checkins GROUP BY host, agent) l "
        "ON l.host = c.host AND l.agent = c.agent AND l.ts = c.ts ORDER BY c.host, c.agent");
    if (!rows) return std::unexpected(rows.error());
    std::vector<CheckinRow> out;
    for (const auto& r : *rows) {
      CheckinRow c{
          static_cast<uint32_t>(AsInt(r[0])), FromDb(AsInt(r[1])), AsText(r[2]), AsInt(r[3]), AsText(r[4]),
          static_cast<uint32_t>(AsInt(r[5])), AsText(r[6]),        AsText(r[7])};
      // Two check-ins within one second: keep one.
      if (!out.empty() && out.back().host == c.host && out.back().agent == c.agent) continue;
      out.push_back(std::move(c));
    }
    return out;
  }

  // Takes events of all hosts and has no time window; limit is the only bound on how much is read.
  util::Result<std::vector<EventRow>> Events(int limit) override {
    const SqlValue p[] = {static_cast<int64_t>(limit)};
    auto rows = db_->Query(
        "SELECT ts, host, start, uuid, type, category, metric, duration, level, score, digest, message, "
        "meta, "
        "action FROM events ORDER BY ts DESC LIMIT ?",
        p);
    if (!rows) return std::unexpected(rows.error());
    std::vector<EventRow> out;
    for (const auto& r : *rows) {
      out.push_back(EventRow{static_cast<uint32_t>(AsInt(r[0])), FromDb(AsInt(r[1])),
                             static_cast<uint32_t>(AsInt(r[2])), AsText(r[3]), AsText(r[4]), AsText(r[5]),
                             AsText(r[6]), AsDouble(r[7]), AsText(r[8]), AsDouble(r[9]), FromDb(AsInt(r[10])),
                             AsText(r[11]), AsText(r[12]), AsText(r[13])});
    }
    return out;
  }

  // Looks at every kind of row in points, not just the query kinds. On an empty table MAX gives
  // one row holding NULL, so the result is then what AsInt makes of a NULL.
  util::Result<uint32_t> LastPoint() override {
    auto rows = db_->Query("SELECT MAX(ts) FROM points");
    if (!rows) return std::unexpected(rows.error());
    return rows->empty() ? 0u : static_cast<uint32_t>(AsInt((*rows)[0][0]));
  }

 private:
  // Makes the daily partitions the batch needs. Another collector may make one at the same
  // moment: losing that race is fine as long as the partition is there afterwards.
  util::Result<void> partitions(const Batch& b) {
    // A set, so that a batch with many rows asks for each day once. ts % kDay is the time into the
    // day: 90000 leaves 3600, and the day starts at 86400.
    std::set<uint32_t> days;
    auto add = [&](uint32_t ts) { days.insert(ts - ts % kDay); };
    // Each list that goes into a partitioned table has to be walked here. One left out would have
    // its insert refused when its rows are the first of a new day.
    for (const auto& r : b.points) add(r.key.ts);
    for (const auto& r : b.errors) add(r.key.ts);
    for (const auto& r : b.buckets) add(r.key.ts);
    for (const auto& r : b.agentPoints) add(r.ts);
    for (const auto& r : b.samples) add(r.ts);
    for (const auto& r : b.checkins) add(r.ts);
    for (const auto& r : b.events) add(r.ts);
    for (const auto& r : b.configs) add(r.ts);
    for (const auto& r : b.profiles) add(r.ts);
    for (uint32_t day : days) {
      if (known_.contains(day)) continue;
      // All the time tables get the day, even those for which the batch has no row, because known_
      // remembers only the day and not the table.
      for (std::string_view table : kTimeTables) {
        const std::string name = fmt::format("{}_{}", table, dayName(day));
        // DDL takes no bound parameters, so the name and bounds are written into the text. The
        // upper bound is exclusive and computed in 64 bits: the last day that a 32-bit second can
        // reach starts at 4294944000 and ends beyond 32 bits.
        auto r = db_->Script(
            fmt::format("CREATE TABLE IF NOT EXISTS {} PARTITION OF {} FOR VALUES FROM ({}) TO ({})", name,
                        table, day, static_cast<uint64_t>(day) + kDay));
        if (!r) {
          // to_regclass gives NULL for a relation that does not exist. In that case, or when the
          // check itself fails, the caller gets the error of the CREATE, which says more about the
          // cause.
          const SqlValue p[] = {name};
          auto there = db_->Query("SELECT to_regclass(?)::text", p);
          if (!there || there->empty() || std::holds_alternative<std::monostate>((*there)[0][0])) return r;
        }
      }
      // Reached only once each table has its partition; after a failure the day stays unknown and
      // the next batch that needs it tries again.
      known_.insert(day);
    }
    return {};
  }

  // Runs inside the transaction that Write opened and returns at the first error, leaving the
  // rollback to Write. Families, points, error codes and buckets are folded into rows already
  // stored; the remaining lists are plain inserts.
  util::Result<void> writeAll(const Batch& b) {
    // Given two arguments, SQLite's MAX and MIN are scalar functions and do for these NOT NULL
    // columns what GREATEST and LEAST do in PostgreSQL.
    const std::string greatest = pg_ ? "GREATEST" : "MAX";
    const std::string least = pg_ ? "LEAST" : "MIN";
    // An empty digest does not replace a stored one. Sightings may arrive out of order: 100 and
    // then 50 leave first_seen at 50 and last_seen at 100.
    const std::string famSql = fmt::format(
        "INSERT INTO families (id, digest, first_seen, last_seen) VALUES (?, ?, ?, ?) ON CONFLICT (id) DO "
        "UPDATE "
        "SET digest = CASE WHEN excluded.digest <> '' THEN excluded.digest ELSE families.digest END, "
        "first_seen = {0}(families.first_seen, excluded.first_seen), "
        "last_seen = {1}(families.last_seen, excluded.last_seen)",
        least, greatest);
    for (const auto& f : b.families) {
      const SqlValue p[] = {ToDb(f.id), f.digest, static_cast<int64_t>(f.seen), static_cast<int64_t>(f.seen)};
      if (auto r = db_->Exec(famSql, p); !r) return r;
    }
    // A second of a family written twice (a late datagram) adds up; the mean stays the last.
    // Rows of one key are merged first: one statement may not touch a row twice.
    {
      std::vector<SqlValue> v;
      v.reserve(b.points.size() * 14);
      // Leads from a row's key to the offset of its first value in v, so that a repeat can be
      // added in place. The second distinct row, for example, starts at 14.
      std::unordered_map<std::string, std::size_t> at;
      for (const auto& pt : b.points) {
        const FamilyKey& k = pt.key;
        auto [it, fresh] =
            at.try_emplace(fmt::format("{}|{}|{}|{}|{}", k.ts, k.host, k.kind, k.family, k.name), v.size());
        if (!fresh) {
          // r[0] to r[4] are the key and r[5] to r[13] the counters, in the column order of the
          // INSERT below. std::get<double> works because the counters were pushed as doubles; for
          // a value of another type it would throw.
          SqlValue* r = &v[it->second];
          auto add = [](SqlValue& to, double x) { to = std::get<double>(to) + x; };
          add(r[5], pt.calls);
          add(r[6], pt.timeUs);
          r[7] = pt.latencyUs;
          add(r[8], pt.rows);
          add(r[9], pt.errors);
          add(r[10], pt.warnings);
          add(r[11], pt.slow);
          add(r[12], pt.noIndex);
          add(r[13], pt.noGoodIndex);
          continue;
        }
        for (SqlValue x :
             {SqlValue(static_cast<int64_t>(k.ts)), SqlValue(ToDb(k.host)), SqlValue(k.kind),
              SqlValue(ToDb(k.family)), SqlValue(k.name), SqlValue(pt.calls), SqlValue(pt.timeUs),
              SqlValue(pt.latencyUs), SqlValue(pt.rows), SqlValue(pt.errors), SqlValue(pt.warnings),
              SqlValue(pt.slow), SqlValue(pt.noIndex), SqlValue(pt.noGoodIndex)})
          v.push_back(std::move(x));
      }
      // The conflict clause does across batches what the merge above does within one: 3 calls
      // already stored and 2 more for the same key become 5, while latency_us is replaced.
      auto r = insertRows(
          "INSERT INTO points (ts, host, kind, family, name, calls, time_us, latency_us, rows, errors, "
          "warnings, "
          "slow, no_index, no_good_index) VALUES ",
          14,
          " ON CONFLICT (ts, host, kind, family, name) DO UPDATE SET calls = points.calls + excluded.calls, "
          "time_us = points.time_us + excluded.time_us, latency_us = excluded.latency_us, "
          "rows = points.rows + excluded.rows, errors = points.errors + excluded.errors, "
          "warnings = points.warnings + excluded.warnings, slow = points.slow + excluded.slow, "
          "no_index = points.no_index + excluded.no_index, "
          "no_good_index = points.no_good_index + excluded.no_good_index",
          v);
      if (!r) return r;
    }
    // Error codes and latency buckets: a count per key, added up the same way.
    auto counts = [&](std::string_view table, std::string_view extra, const auto& rows, auto extraValue) {
      std::vector<SqlValue> v;
      v.reserve(rows.size() * 7);
      std::unordered_map<std::string, std::size_t> at;
      for (const auto& row : rows) {
        const FamilyKey& k = row.key;
        // The sixth key column, either a code as string or a bucket number as int64_t. The key
        // text below handles these two types only; std::get would throw on a third.
        const SqlValue x = extraValue(row);
        auto [it, fresh] = at.try_emplace(
            fmt::format("{}|{}|{}|{}|{}|{}", k.ts, k.host, k.kind, k.family, k.name,
                        std::holds_alternative<std::string>(x) ? std::get<std::string>(x)
                                                               : std::to_string(std::get<int64_t>(x))),
            v.size());
        if (!fresh) {
          // Offset 6 is the count, behind the five FamilyKey columns and the extra one.
          v[it->second + 6] = std::get<double>(v[it->second + 6]) + row.count;
          continue;
        }
        for (SqlValue y : {SqlValue(static_cast<int64_t>(k.ts)), SqlValue(ToDb(k.host)), SqlValue(k.kind),
                           SqlValue(ToDb(k.family)), SqlValue(k.name), x, SqlValue(row.count)})
          v.push_back(std::move(y));
      }
      // The table and the extra column are names and cannot be bound, so they are formatted in;
      // the two calls below pass fixed ones. The extra column belongs to the conflict key, as it
      // does to the table's primary key.
      return insertRows(
          fmt::format("INSERT INTO {} (ts, host, kind, family, name, {}, count) VALUES ", table, extra), 7,
          fmt::format(" ON CONFLICT (ts, host, kind, family, name, {1}) DO UPDATE SET count = "
                      "{0}.count + excluded.count",
                      table, extra),
          v);
    };
    if (auto r = counts("point_errors", "code", b.errors, [](const ErrorRow& e) { return SqlValue(e.code); });
        !r)
      return r;
    if (auto r = counts("point_buckets", "bucket", b.buckets,
                        [](const BucketRow& e) { return SqlValue(int64_t{e.bucket}); });
        !r)
      return r;
    // From here on the tables have no key to conflict with, so each row is added as it came, one
    // statement per row.
    for (const auto& a : b.agentPoints) {
      const SqlValue p[] = {static_cast<int64_t>(a.ts), ToDb(a.host), a.name, a.value,
                            std::string(1, a.type)};
      if (auto r =
              db_->Exec("INSERT INTO agent_points (ts, host, name, value, type) VALUES (?, ?, ?, ?, ?)", p);
          !r)
        return r;
    }
    for (const auto& s : b.samples) {
      // The text goes in as a Blob because it may hold bytes that are not valid text, which
      // PostgreSQL would refuse in a TEXT column.
      const SqlValue p[] = {static_cast<int64_t>(s.ts),
                            ToDb(s.host),
                            ToDb(s.query),
                            s.db,
                            s.user,
                            s.origin,
                            s.latency,
                            Blob{s.text},
                            static_cast<int64_t>(s.truncated),
                            s.error,
                            static_cast<int64_t>(s.warnings),
                            s.connectionId};
      auto r = db_->Exec(
          "INSERT INTO samples (ts, host, query, db, usr, origin, latency, text, truncated, error, warnings, "
          "conn) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          p);
      if (!r) return r;
    }
    for (const auto& c : b.checkins) {
      const SqlValue p[] = {static_cast<int64_t>(c.ts),      ToDb(c.host), c.agent, c.pid, c.version,
                            static_cast<int64_t>(c.started), c.sha,        c.tasks};
      auto r = db_->Exec(
          "INSERT INTO checkins (ts, host, agent, pid, version, started, sha, tasks) VALUES (?, ?, ?, ?, ?, "
          "?, ?, "
          "?)",
          p);
      if (!r) return r;
    }
    for (const auto& e : b.events) {
      const SqlValue p[] = {static_cast<int64_t>(e.ts),
                            ToDb(e.host),
                            static_cast<int64_t>(e.start),
                            e.uuid,
                            e.type,
                            e.category,
                            e.metric,
                            e.duration,
                            e.level,
                            e.score,
                            ToDb(e.digest),
                            e.message,
                            e.meta,
                            e.action};
      auto r = db_->Exec(
          "INSERT INTO events (ts, host, start, uuid, type, category, metric, duration, level, score, "
          "digest, "
          "message, meta, action) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          p);
      if (!r) return r;
    }
    for (const auto& c : b.configs) {
      const SqlValue p[] = {static_cast<int64_t>(c.ts), ToDb(c.host), c.agent, c.config};
      if (auto r = db_->Exec("INSERT INTO agent_configs (ts, host, agent, config) VALUES (?, ?, ?, ?)", p);
          !r)
        return r;
    }
    for (const auto& f : b.profiles) {
      const SqlValue p[] = {static_cast<int64_t>(f.ts), ToDb(f.host), f.agent, f.profile, Blob{f.data}};
      if (auto r =
              db_->Exec("INSERT INTO profiles (ts, host, agent, profile, data) VALUES (?, ?, ?, ?, ?)", p);
          !r)
        return r;
    }
    return {};
  }

  // Writes rows (`columns` values each, flattened in `v`) kRowsPerStatement to a statement:
  // one round trip and one plan for many rows. The statement texts are two: full chunks, and
  // single rows for the rest, so the database keeps two prepared statements per table.
  static constexpr std::size_t kRowsPerStatement = 200;
  // Expects v to hold whole rows and no key twice, as PostgreSQL rejects an upsert that meets one
  // row twice in a statement. 450 rows go out as two statements of 200 and then 50 of one row
  // each; no rows mean no statement.
  util::Result<void> insertRows(std::string_view head, std::size_t columns, std::string_view tail,
                                const std::vector<SqlValue>& v) {
    const std::size_t rows = v.size() / columns;
    // Puts n groups of placeholders between head and tail: with 2 columns and n = 2 the middle
    // reads (?, ?), (?, ?).
    auto text = [&](std::size_t n) {
      std::string one = "(";
      for (std::size_t c = 0; c < columns; ++c) one += c ? ", ?" : "?";
      one += ")";
      std::string sql(head);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) sql += ", ";
        sql += one;
      }
      return sql.append(tail);
    };
    std::size_t i = 0;
    if (rows >= kRowsPerStatement) {
      const std::string many = text(kRowsPerStatement);
      // i counts rows and the span counts values, hence the factor: the second chunk of points
      // starts at value 200 * 14 = 2800. A statement also binds that many values, and PostgreSQL
      // takes at most 65535, which limits how far kRowsPerStatement can be raised.
      for (; i + kRowsPerStatement <= rows; i += kRowsPerStatement) {
        if (auto r = db_->Exec(many, std::span(v).subspan(i * columns, kRowsPerStatement * columns)); !r)
          return r;
      }
    }
    if (i < rows) {
      const std::string single = text(1);
      for (; i < rows; ++i)
        if (auto r = db_->Exec(single, std::span(v).subspan(i * columns, columns)); !r) return r;
    }
    return {};
  }

  std::unique_ptr<Db> db_;
  bool pg_;
  std::set<uint32_t> known_;  // days whose partitions exist
};

// Takes the result of either back end, so that an error from opening passes straight through. A
// Store is handed out only after Init has made the schema; if that fails, the SqlStore and the Db
// it owns are destroyed here.
util::Result<std::unique_ptr<Store>> open(util::Result<std::unique_ptr<Db>> db) {
  if (!db) return std::unexpected(db.error());
  auto s = std::make_unique<SqlStore>(std::move(*db));
  if (auto r = s->Init(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace

// Walks up the buckets until the running count reaches the wanted rank and gives that bucket's
// middle, so b must be in ascending order. Counts of 6, 3 and 1 with q 0.95 make the rank
// ceil(9.5) = 10, found in the third bucket; with q 0.5 the rank is 5 and the first is enough. No
// buckets, or no counts in them, give 0.
double Quantile(const Buckets& b, double q) {
  double n = 0;
  for (const auto& [_, c] : b) n += c;
  if (n <= 0) return 0;
  // The rank of the wanted duration, 1-based; a hair below an integer counts as it.
  const double rank = std::max(1.0, std::ceil(q * n - 1e-9));
  double seen = 0;
  for (const auto& [bucket, c] : b) {
    seen += c;
    if (seen >= rank) return metrics::LatencyBucketMiddleUs(bucket);
  }
  // Reached when the counts never add up to the rank, as with a total of 0.5, where the rank is
  // still 1. b cannot be empty here, since n was above 0.
  return metrics::LatencyBucketMiddleUs(b.back().first);
}

Percentiles PercentilesOf(const Buckets& b) {
  return Percentiles{Quantile(b, 0.50), Quantile(b, 0.95), Quantile(b, 0.99), Quantile(b, 0.999)};
}

// A zero Ts or Host counts as not given; the arrival second and the receiver's own host id take
// its place. Otherwise the row would be filed under second 0 and be removed by the next Retain.
// The rest follows SampleRow's field order.
SampleRow SampleRowOf(const metrics::QuerySample& s, uint32_t arrival, uint64_t hostIfNone) {
  return SampleRow{s.Ts ? s.Ts : arrival,
                   s.Host ? s.Host : hostIfNone,
                   s.Query,
                   s.Database,
                   s.User,
                   s.Origin,
                   s.Latency,
                   s.Text,
                   s.Truncated,
                   s.SampleError,
                   s.SampleWarnings,
                   s.ConnectionId};
}

// Moves all of o's rows behind this batch's own and leaves o empty for reuse. The order matters:
// when a key repeats, writeAll keeps the latency of the later row. A list added to Batch needs a
// line here as well as its handling in partitions and writeAll, or its rows are lost on merging.
void Batch::append(Batch&& o) {
  auto mv = [](auto& to, auto& from) {
    if (to.empty()) {
      // With nothing to keep, the whole vector is taken over without touching its elements.
      to = std::move(from);
    } else {
      for (auto& x : from) to.push_back(std::move(x));
    }
    from.clear();
  };
  mv(families, o.families);
  mv(points, o.points);
  mv(errors, o.errors);
  mv(buckets, o.buckets);
  mv(agentPoints, o.agentPoints);
  mv(samples, o.samples);
  mv(checkins, o.checkins);
  mv(events, o.events);
  mv(configs, o.configs);
  mv(profiles, o.profiles);
}

util::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  return open(OpenSqlite(path));
}

util::Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& uri) {
  return open(OpenPostgres(uri));
}

// Chooses the back end by the text of store: a PostgreSQL URI by its prefix, any other non-empty
// text as a file path, and empty for collect.db in dataDir. Only the last case makes a directory.
util::Result<std::unique_ptr<Store>> OpenStore(const std::string& store, const std::string& dataDir) {
  if (store.starts_with("postgresql://") || store.starts_with("postgres://")) return OpenPostgresStore(store);
  // Any other value names the SQLite file itself.
  if (!store.empty()) return OpenSqliteStore(store);
  // create_directories returns true only when it made the directory, so one that existed keeps its
  // permissions. The error may come from either call, and a failure to set the permissions also
  // stops the store from opening.
  std::error_code ec;
  // A data directory made here is the owner's alone (0700).
  if (std::filesystem::create_directories(dataDir, ec))
    std::filesystem::permissions(dataDir, std::filesystem::perms::owner_all, ec);
  if (ec) return util::Fail("cannot create " + dataDir + ": " + ec.message());
  return OpenSqliteStore((std::filesystem::path(dataDir) / "collect.db").string());
}

}  // namespace zurid::collect
