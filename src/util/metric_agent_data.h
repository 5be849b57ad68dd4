#pragma once
#include <cstdint>
#include <string>

namespace zurid::util {

// The record the sibling metrics agent sends about a connection; kept in the lowest layer so
// that the capture path can carry it to the protocol handler.
struct MetricAgentData {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;
};

}  // namespace zurid::util
