#pragma once
// The link with the sibling metrics agent: full-text samples go out as QuerySample records,
// the sibling's MetricAgentData records come in, both in the self-describing binary encoding.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "delivery/agent_link.h"
#include "metrics/query_sample.h"
#include "util/chan.h"
#include "util/metric_agent_data.h"

namespace zurid::delivery {

inline constexpr std::string_view kConnectToMetricsTaskName = "connectToMetrics";
inline constexpr std::string_view kCollectServerVarsTaskName = "collectServerVars";
inline constexpr std::string_view kForwardSamplesTaskName = "forwardSamples";
inline constexpr std::size_t kMetricsStateCapacity = 256;

using metrics::QuerySampleEncoder;
using util::MetricAgentData;

// The endpoint path: runDir joined with "<agentName>_<hostID>" and "ipc".
std::string MetricsEndpointPath(const std::string& runDir, std::string_view agentName, uint64_t hostID);

// Reads MetricAgentData records into metricState (without waiting; a full queue drops them).
CommHandlerPtr collectServerVars(util::Chan<MetricAgentData>& metricState, StatusFn status);
// Writes every sample of the queue to the connection. An absent queue (sampling disabled)
// only keeps the connection; a closed one ends the link.
CommHandlerPtr forwardSamples(util::Chan<metrics::QuerySample>* samples, StatusFn status);

// The whole link, on the calling thread: dials the sibling at the endpoint of runDir and
// hostID, hands its exit-request queue to storeExitRequest, runs until the link has ended,
// then sends 1 on quit (when given).
void ConnectToMetrics(util::Chan<metrics::QuerySample>* samples, util::Chan<MetricAgentData>& metricState,
                      util::Chan<int>* quit, const std::string& runDir, uint64_t hostID,
                      const std::function<void(std::shared_ptr<util::Chan<int>>)>& storeExitRequest,
                      const StatusFn& status, std::string_view agentName = "re-divud-aduvivo",
                      LinkTimings timings = {});

}  // namespace zurid::delivery
