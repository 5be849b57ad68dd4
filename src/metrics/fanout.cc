/*
 * Logs one fixed debug line per call, sparing the header template the log include.
 */
#include "metrics/fanout.h"

#include "log/log.h"

namespace zurid::metrics::detail {

namespace {
constexpr std::string_view kFanoutDropped = "Fanout did not write to channel!";
}

void logFanoutDrop() { log::Debug(kFanoutDropped); }

}  // namespace zurid::metrics::detail
