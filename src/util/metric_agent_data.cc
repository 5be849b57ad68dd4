#include "util/metric_agent_data.h"

namespace zurid::util {
namespace {

// The id a fresh Go process gives the record, the first type it sends.
constexpr int64_t kMetricAgentDataId = 65;

std::string definitions() {
  std::string out;
  static constexpr auto fields = rec::GobFieldDefs<MetricAgentData>();
  gob::PutStructType(out, kMetricAgentDataId, "MetricAgentData", fields);
  return out;
}

}  // namespace

MetricAgentDataEncoder::MetricAgentDataEncoder()
    : GobStreamWriter(kMetricAgentDataId, [] {
        static const std::string defs = definitions();
        return std::string_view(defs);
      }()) {}

MetricAgentData DecodeMetricAgentData(const gob::Record& r) {
  MetricAgentData d;
  rec::FromGobRecord(r, d);
  return d;
}

}  // namespace zurid::util
