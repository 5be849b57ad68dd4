#pragma once
// What the sample collector hands on: full-text samples for the sibling agent, and one state
// code per decision for the agent's own metrics.
#include <cstdint>
#include <string>

namespace zurid::metrics {

// One full-text sample. Field order and names are those of the record on the sibling link.
// The record's explain fields (Explain, Plan, Warnings, ExplainError) are always empty here.
struct QuerySample {
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;  // seconds
  std::string Text;
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  std::string ConnectionId;

  // The service runs an EXPLAIN only on a whole, successful statement.
  bool CanExplain() const { return !Truncated && SampleError.empty(); }
  bool operator==(const QuerySample&) const = default;
};

// Sample states, as the dropped-samples tracker counts them.
using SampleState = uint8_t;
inline constexpr SampleState kStateSampleSent = 0;
inline constexpr SampleState kStateSampleSendFailed = 1;
inline constexpr SampleState kStateAudit = 2;
inline constexpr SampleState kStateImportant = 3;
inline constexpr SampleState kStateRateLimited = 4;
inline constexpr SampleState kStateDropped = 5;
inline constexpr SampleState kStateDigestSent = 6;
inline constexpr SampleState kStateDigestDiscarded = 7;

}  // namespace zurid::metrics
