#pragma once
// What the sample collector hands on: full-text samples for the sibling agent and the API, and
// one state code per decision for the agent's own metrics.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <tuple>

#include "util/gob_decoder.h"
#include "util/record_gob.h"

namespace zurid::metrics {

// One full-text sample, as it goes to the sibling agent (binary) and to the API (JSON).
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

// The record's explain fields are the service's to fill: this system declares them in the
// binary type and writes "warnings": null in JSON, and never carries them.
inline constexpr int64_t kExplainTypeId = 66, kQueryWarningListTypeId = 68, kExplainErrorTypeId = 69;

// The table: the binary form's name and type, the member, the JSON key, omitted from JSON when
// empty, the JSON form.
namespace query_sample_fields {
using namespace util::rec;  // NOLINT(google-build-using-namespace): the table's vocabulary
using namespace util::gob;  // NOLINT(google-build-using-namespace): its type ids
inline constexpr auto kTable = std::tuple{
    Field{"Query", kUintId, &QuerySample::Query, "query", false, JsonForm::decimal},
    Field{"Database", kStringId, &QuerySample::Database, "db"},
    Field{"User", kStringId, &QuerySample::User, "user"},
    Field{"Origin", kStringId, &QuerySample::Origin, "origin"},
    Field{"Host", kUintId, &QuerySample::Host, "host"},
    Field{"Ts", kUintId, &QuerySample::Ts, "ts"},
    Field{"Latency", kFloatId, &QuerySample::Latency, "latency"},
    Field{"Text", kBytesId, &QuerySample::Text, "text", false, JsonForm::base64},
    Field{"Truncated", kBoolId, &QuerySample::Truncated, "truncated"},
    Field{"SampleError", kStringId, &QuerySample::SampleError, "sampleerror", true},
    Field{"SampleWarnings", kUintId, &QuerySample::SampleWarnings, "samplewarnings", true},
    Declared{"Explain", kExplainTypeId, "explain"},
    Declared{"Plan", kInterfaceId, "plan"},
    Declared{"Warnings", kQueryWarningListTypeId, "warnings", true},
    Declared{"ExplainError", kExplainErrorTypeId, "explainError"},
    Field{"ConnectionId", kStringId, &QuerySample::ConnectionId, "connectionId", true},
};
}  // namespace query_sample_fields
constexpr const auto& RecordFields(std::type_identity<QuerySample>) { return query_sample_fields::kTable; }

// One connection's stream of samples: the type definitions go before the first sample, then
// one value message per sample.
class QuerySampleEncoder : public util::rec::GobStreamWriter<QuerySample> {
 public:
  QuerySampleEncoder();
};

// The sample from what the stream's decoder read (fields it lacks stay at their zero value).
QuerySample DecodeQuerySample(const util::gob::Record& r);

void to_json(nlohmann::ordered_json& j, const QuerySample& s);
void from_json(const nlohmann::ordered_json& j, QuerySample& s);
void from_json(const nlohmann::json& j, QuerySample& s);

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
