#include "metrics/query_sample.h"

#include "util/record_json.h"

namespace zurid::metrics {
namespace {

namespace gob = util::gob;

// Our ids for the record types of a sample, in the order a fresh Go process numbers them: the
// record first, then the types its fields refer to (an element before its list).
constexpr int64_t kQuerySampleTypeId = 65, kQueryWarningTypeId = 67;

std::string buildDefinitions() {
  std::string out;
  static constexpr auto sample = util::rec::GobFieldDefs<QuerySample>();
  // The explain types are declared for the service's sake; their fields never travel from here.
  const gob::FieldDef explain[] = {{"Id", gob::kIntId},         {"SelectType", gob::kStringId},
                                   {"Table", gob::kStringId},   {"Partitions", gob::kStringId},
                                   {"Type", gob::kStringId},    {"PossibleKeys", gob::kStringId},
                                   {"Key", gob::kStringId},     {"KeyLen", gob::kIntId},
                                   {"Ref", gob::kStringId},     {"Rows", gob::kIntId},
                                   {"Filtered", gob::kFloatId}, {"Extra", gob::kStringId}};
  const gob::FieldDef warning[] = {
      {"Level", gob::kStringId}, {"Code", gob::kIntId}, {"Message", gob::kStringId}};
  const gob::FieldDef explainError[] = {{"Code", gob::kIntId}, {"Message", gob::kStringId}};
  // The record, then the types of its fields in field order, as a Go sender writes them.
  gob::PutStructType(out, kQuerySampleTypeId, "QuerySample", sample);
  gob::PutStructType(out, kExplainTypeId, "Explain", explain);
  gob::PutSliceType(out, kQueryWarningListTypeId, kQueryWarningTypeId, "[]QueryWarning");
  gob::PutStructType(out, kQueryWarningTypeId, "QueryWarning", warning);
  gob::PutStructType(out, kExplainErrorTypeId, "ExplainError", explainError);
  return out;
}

const std::string& definitions() {
  static const std::string d = buildDefinitions();
  return d;
}

}  // namespace

QuerySampleEncoder::QuerySampleEncoder() : GobStreamWriter(kQuerySampleTypeId, definitions()) {}

QuerySample DecodeQuerySample(const gob::Record& r) {
  QuerySample s;
  util::rec::FromGobRecord(r, s);
  return s;
}

void to_json(nlohmann::ordered_json& j, const QuerySample& s) { util::rec::ToJson(j, s); }
void from_json(const nlohmann::ordered_json& j, QuerySample& s) { util::rec::FromJson(j, s); }
void from_json(const nlohmann::json& j, QuerySample& s) { util::rec::FromJson(j, s); }

}  // namespace zurid::metrics
