#pragma once
// The agent's self-metric tasks, as the run sequence starts them. Every task
// reads its input until the input is closed (producers wait for room, so a task that stopped
// reading would hold them up) and sends one Sample per second on the statistics queue.
#include <cstdint>
#include <memory>
#include <stop_token>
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
// Ends when the sniffer reports the end of its capture, or at once when stopped: it is stopped
// only after its sniffer, whose statistics then end too, so waiting for the next tick to learn
// that would only hold up the exit (up to a second, also after a capture file was read).
void SamplePacketStats(const std::string& device, tcp::TcpConnectionSniffer& sniffer,
                       const SelfMetricOutput& out, std::stop_token stop);

}  // namespace zurid::agent
