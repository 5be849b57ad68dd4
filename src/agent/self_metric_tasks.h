#pragma once
// The agent's self-metric tasks, as the run sequence starts them. Every task
// reads its input until the input is closed (producers wait for room, so a task that stopped
// reading would hold them up) and sends one Sample per second on the statistics queue.
#include <cstdint>
#include <memory>
#include <string>

#include "metrics/query_sample.h"
#include "metrics/sample.h"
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

using LoginEventChan = util::Chan<uint8_t>;

void TrackDroppedSamples(util::Chan<metrics::SampleState>& states, const SelfMetricOutput& out);
void SampleSnifferEvents(tcp::ConnectionEventChan& events, const SelfMetricOutput& out);
void SampleSynResponseEvents(tcp::DurationChan& durations, const SelfMetricOutput& out);
// Reads the process-wide login-event queue; closes `done` once that queue has been closed.
void SampleLoginFailureEvents(const SelfMetricOutput& out, util::Chan<bool>& done);
// Ends when the sniffer reports the end of its capture.
void SamplePacketStats(const std::string& device, tcp::TcpConnectionSniffer& sniffer,
                       const SelfMetricOutput& out);

// Makes and installs the process-wide login-event queue (capacity 64) that the decoders write
// to; the run sequence closes it at shutdown.
std::shared_ptr<LoginEventChan> NewLoginEvents();

}  // namespace zurid::agent
