#pragma once
// Metric values as they travel from the samplers to the aggregator sender: a Specimen is one
// named value, a Sample the values of one host for one second, an Observation one value as
// the aggregator receives it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/ts.h"
#include "util/strings.h"

namespace zurid::metrics {

// Type letters of a specimen. The aggregator client refuses any other letter.
inline constexpr uint8_t kTypeCount = 'c';     // count or sum for the one-second interval
inline constexpr uint8_t kTypeTotal = 'd';     // running total since the agent started
inline constexpr uint8_t kTypeGauge = 'g';     // level for the interval
inline constexpr uint8_t kTypeDuration = 't';  // duration in nanoseconds

struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  bool operator==(const Specimen&) const = default;
};

struct ObservationKey {
  uint64_t Host = 0;
  std::string Name;
  bool operator==(const ObservationKey&) const = default;
};

struct DataPoint {
  double Value = 0;
  Ts Timestamp;
  bool operator==(const DataPoint&) const = default;
};

// Field order and names matter: the aggregator's binary encoding carries them.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp;
  double Rate = 0;  // always 0 in this agent

  ObservationKey GetObservationKey() const { return {Host, Name}; }
  Specimen GetSpecimen() const { return {Name, Value, Type}; }
  DataPoint GetDataPoint() const { return {Value, Timestamp}; }
  bool operator==(const Observation&) const = default;
};

struct SpecimenMatch {
  Specimen Match;
  std::string Substring;  // what the pattern's '%' matched
};

// Heterogeneous lookup so that Has/Get take a string_view without building a string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PointMap = std::unordered_map<std::string, Specimen, NameHash, std::equal_to<>>;

class Sample {
 public:
  uint64_t Host = 0;
  Ts Timestamp;
  PointMap Points;  // keyed by the specimen's Name

  Sample() = default;
  Sample(uint64_t host, Ts ts) : Host(host), Timestamp(ts) {}

  // Stores the specimen under its own name, replacing an earlier one.
  void Add(Specimen s);
  bool Has(std::string_view name) const { return Points.find(name) != Points.end(); }
  // The point of that name, or nullptr.
  const Specimen* Get(std::string_view name) const;
  size_t GetNumMetrics() const { return Points.size(); }

  // One Observation per point, Rate 0, in no particular order.
  std::vector<Observation> GetObservations() const;
  // Same points (name, value, type); host and timestamp are not compared.
  bool Equal(const Sample& other) const;
  // The points whose name matches pattern: characters match literally, '%' matches a run of
  // characters up to the next '.' of the name (possibly empty), and the whole name must be
  // consumed. Substring is the text of the last '%' of the pattern (empty without one).
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
};

// Whether name matches pattern as GetMatches defines it; *sub receives the '%' text.
bool MatchMetricName(std::string_view pattern, std::string_view name, std::string_view* sub);

// Metric-name components are scrubbed by the shared text helper (the decoder uses it too).
using util::ScrubMetricNameComponent;

}  // namespace zurid::metrics
