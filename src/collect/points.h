#pragma once
// What the aggregator datagrams carry, folded into rows: one row per second, host and family
// (a query id per action, a database, user, caller, verb, tag, or the totals), with the
// per-second counters as separate columns; error codes in rows of their own; every other
// metric (the agent's own) as a named value.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "util/gob_encoder.h"

namespace zurid::collect {

// Family kinds as stored: query actions "q", "e", "p", "c"; "db", "user", "caller", "verb",
// "tag" ("name.value"); "total", "tagged" (the tagged totals).
struct FamilyKey {
  uint32_t ts = 0;
  uint64_t host = 0;
  std::string kind;
  uint64_t family = 0;  // query id for the query kinds, else 0
  std::string name;     // empty for the query kinds
  bool operator==(const FamilyKey&) const = default;
};

struct PointRow {
  FamilyKey key;
  double calls = 0, timeUs = 0, latencyUs = 0, rows = 0, errors = 0, warnings = 0, slow = 0, noIndex = 0,
         noGoodIndex = 0;
};

struct ErrorRow {
  FamilyKey key;
  std::string code;
  double count = 0;
};

// One latency bucket of a query family's second (bounds as the agent's histogram sets them).
struct BucketRow {
  FamilyKey key;
  int bucket = 0;
  double count = 0;
};

struct AgentPointRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  std::string name;
  double value = 0;
  char type = 'g';
};

// One metric name taken apart. `column` names the counter ("calls", "time_us", ...), or is
// "error" with `code` set, or "bucket" with `bucket` set; a name outside the family
// vocabulary has an empty kind.
struct ParsedName {
  std::string_view kind;
  uint64_t family = 0;
  std::string_view name;
  std::string_view column;
  std::string_view code;
  int bucket = 0;
};
ParsedName ParseMetricName(std::string_view metric);

// One observation as read from either datagram form; `value` is as sent ('t' values of the
// text form are converted back to nanoseconds).
struct Obs {
  uint64_t host = 0;
  std::string_view name;
  double value = 0;
  char type = 0;
  uint32_t ts = 0;  // 0: the text form carries none; the arrival second is used
};

// Reads a text datagram: lines "[host ]name value type", 't' values in microseconds with
// "us". The whole datagram is checked before any line is handed over.
util::Result<std::vector<Obs>> ParseTextDatagram(std::string_view datagram);
// Whether a datagram is in the binary form (a text datagram starts with a digit or a letter).
bool LooksBinary(std::string_view datagram);

// Folds observations into rows, keyed by second, host and family; rows are taken out once
// their second is over.
class PointTable {
 public:
  void Add(const Obs& o, uint32_t arrival);
  // Moves every row of a second below `before` (all rows when before is max) into the outputs.
  void Take(uint32_t before, std::vector<PointRow>& points, std::vector<ErrorRow>& errors,
            std::vector<BucketRow>& buckets, std::vector<AgentPointRow>& agent);
  std::size_t Pending() const { return points_.size() + errors_.size() + buckets_.size() + agent_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const FamilyKey& k) const;
  };
  struct ErrKey {
    FamilyKey key;
    std::string code;
    bool operator==(const ErrKey&) const = default;
  };
  struct ErrHash {
    std::size_t operator()(const ErrKey& k) const;
  };
  std::unordered_map<FamilyKey, PointRow, KeyHash> points_;
  std::unordered_map<ErrKey, ErrorRow, ErrHash> errors_;
  std::unordered_map<ErrKey, BucketRow, ErrHash> buckets_;  // code: the bucket's number
  std::vector<AgentPointRow> agent_;
  FamilyKey scratch_;
};

}  // namespace zurid::collect
