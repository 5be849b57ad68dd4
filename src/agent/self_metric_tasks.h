#pragma once
// The agent's self-metric tasks, as the run sequence starts them. Every task
// reads its input until the input is closed (producers wait for room, so a task that stopped
// reading would hold them up) and sends one Sample per second on the statistics queue.
#include <cstdint>
#include <memory>
#include <string>

#include "metrics/query_sample.h"
#include "metrics/sample.h"
#include "pgsql/login_events.h"
#include "tcp/sniffer.h"
#include "util/chan.h"
#include "util/error.h"

namespace zurid::agent {

// Where the samples of a self-metric task go.
struct SelfMetricOutput {
  util::Chan<metrics::Sample>& stats;
  uint64_t hostID;
  bool dryRun;
};

void TrackDroppedSamples(util::Chan<metrics::SampleState>& states, const SelfMetricOutput& out);
void SampleSnifferEvents(tcp::ConnectionEventChan& events, const SelfMetricOutput& out);
void SampleSynResponseEvents(tcp::DurationChan& durations, const SelfMetricOutput& out);
// Reads the decoders' login events until their queue is closed.
void SampleLoginFailureEvents(pgsql::LoginEventQueue& events, const SelfMetricOutput& out);
// Ends when the sniffer reports the end of its capture.
void SamplePacketStats(const std::string& device, tcp::TcpConnectionSniffer& sniffer,
                       const SelfMetricOutput& out);

}  // namespace zurid::agent
