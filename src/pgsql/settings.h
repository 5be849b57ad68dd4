#pragma once
// Settings the decoder reads: fixed at start-up, shared read-only by every connection.
#include <chrono>
#include <cstdint>

#include "util/deadline.h"

namespace zurid::pgsql {

struct DecoderSettings {
  // Events whose response time is strictly above this are flagged slow.
  util::Duration slowQueryTime = std::chrono::seconds(1);
  // 0: no connection-id tag; 1: tag "CID" = backend pid; more: pid, origin and times.
  uint64_t tagWithConnIdLevel = 0;
  // Keep statement texts (needed by sampling and the query log).
  bool captureQueryFulltext = true;
};

}  // namespace zurid::pgsql
