#pragma once
// Capture statistics of one handle.
#include <cstdint>
#include <string>

namespace zurid::capture {

struct Stat {
  uint32_t Captured = 0;   // frames handed to the decoder by this handle
  uint32_t Received = 0;   // libpcap ps_recv
  uint32_t Dropped = 0;    // libpcap ps_drop
  uint32_t IfDropped = 0;  // libpcap ps_ifdrop

  // "Captured: N\nReceived: N\nDropped: N\nIfDropped: N"
  std::string String() const;
  // One JSON member without surrounding braces: "stat":{...}
  std::string JsonString() const;
  bool operator==(const Stat&) const = default;
};

}  // namespace zurid::capture
