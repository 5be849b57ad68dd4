#pragma once
// Metric values as they travel from the samplers to the aggregator sender: a Specimen is one
// named value, a Sample the values of one host for one second, an Observation one value as
// the aggregator receives it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// The points of one sample in the order they were added, iterated as (name, specimen) pairs. A
// second's flush writes tens of thousands of points, hundreds of thousands when a latency period
// ends, all with new names: they go into one array, without a node, a second copy of the name or
// a hash per point. Lookups by name are rare (a point replaced, tests); they go through an index
// of positions that Put brings up to date over the points appended since.
class PointList {
 public:
  class Iterator {
   public:
    using value_type = std::pair<const std::string&, const Specimen&>;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(std::vector<Specimen>::const_iterator it) : it_(it) {}
    value_type operator*() const { return {it_->Name, *it_}; }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++it_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    std::vector<Specimen>::const_iterator it_;
  };

  Iterator begin() const { return Iterator(points_.begin()); }
  Iterator end() const { return Iterator(points_.end()); }
  std::size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }
  void reserve(std::size_t n) { points_.reserve(n); }

  // Stores the specimen under its name, replacing an earlier point of that name.
  void Put(Specimen s);
  // Appends a point whose name the caller knows to be new in this list: prefix + suffix.
  void Append(std::string_view prefix, std::string_view suffix, double value, uint8_t type);
  // The point of that name, or nullptr.
  const Specimen* Find(std::string_view name) const;

 private:
  void indexAt(std::size_t i);
  // Makes the index cover every point, with room for one more.
  void catchUp();

  std::vector<Specimen> points_;
  // Open addressing, linear probing: a point's position + 1, 0 for a free slot. Covers
  // points_[0, indexed_); at most half full.
  std::vector<uint32_t> slots_;
  std::size_t indexed_ = 0;
};

class Sample {
 public:
  uint64_t Host = 0;
  Ts Timestamp;
  PointList Points;

  Sample() = default;
  Sample(uint64_t host, Ts ts) : Host(host), Timestamp(ts) {}

  // Stores the specimen under its own name, replacing an earlier one.
  void Add(Specimen s) { Points.Put(std::move(s)); }
  // Adds the point prefix + suffix, a name the caller knows to be new in this sample (a flush
  // writes each family's names once): no lookup.
  void AddNew(std::string_view prefix, std::string_view suffix, double value, uint8_t type) {
    Points.Append(prefix, suffix, value, type);
  }
  bool Has(std::string_view name) const { return Points.Find(name) != nullptr; }
  // The point of that name, or nullptr.
  const Specimen* Get(std::string_view name) const { return Points.Find(name); }
  size_t GetNumMetrics() const { return Points.size(); }

  // One Observation per point, Rate 0, in the order the points were added.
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
