#pragma once
// The record the sibling metrics agent sends about its server and connections. It lives in the
// lowest layer so that the capture path can carry it to the protocol handler, and the link and
// the local collector read and write it with the same table.
#include <cstdint>
#include <string>
#include <tuple>

#include "util/gob_decoder.h"
#include "util/record_gob.h"

namespace zurid::util {

// This agent does not interpret Type, Name or Value.
struct MetricAgentData {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;
  bool operator==(const MetricAgentData&) const = default;
};

inline constexpr auto kMetricAgentDataFields = std::tuple{
    rec::Field{"Type", gob::kUintId, &MetricAgentData::Type, "type"},
    rec::Field{"Name", gob::kStringId, &MetricAgentData::Name, "name"},
    rec::Field{"Value", gob::kStringId, &MetricAgentData::Value, "value"},
};
constexpr const auto& RecordFields(std::type_identity<MetricAgentData>) { return kMetricAgentDataFields; }

// One connection's stream of records: the type definition before the first, then one value
// message each.
class MetricAgentDataEncoder : public rec::GobStreamWriter<MetricAgentData> {
 public:
  MetricAgentDataEncoder();
};

// The record from what the stream's decoder read (fields it lacks stay at their zero value).
MetricAgentData DecodeMetricAgentData(const gob::Record& r);

}  // namespace zurid::util
