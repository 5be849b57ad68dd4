// The self-metric tasks as the run sequence starts them. Every tick is a whole second of the
// system clock.
#include "agent/self_metric_tasks.h"

#include <utility>

#include "metrics/self_metrics.h"
#include "pgsql/login_events.h"

namespace zurid::agent {

// The empty braces leave the second argument at its defaults, so no stop token is handed on here:
// closing `states` is what ends the call.
void TrackDroppedSamples(util::Chan<metrics::SampleState>& states, const SelfMetricOutput& out) {
  metrics::TrackDroppedSamples(states, {}, out.stats, out.hostID, out.dryRun);
}

void SampleSnifferEvents(tcp::ConnectionEventChan& events, const SelfMetricOutput& out) {
  metrics::SampleSnifferEvents(events, {}, out.stats, out.hostID, out.dryRun);
}

// `out` holds the statistics queue by reference, so that queue must outlive this call.
void SampleSynResponseEvents(tcp::DurationChan& durations, const SelfMetricOutput& out) {
  metrics::SampleSynResponseEvents(durations, {}, out.stats, out.hostID, out.dryRun);
}

void SampleLoginFailureEvents(pgsql::LoginEventQueue& events, const SelfMetricOutput& out) {
  metrics::SampleLoginFailureEvents(events, {}, out.stats, out.hostID, out.dryRun);
}

// Takes a stop token, unlike its siblings, because it reads from a sniffer and has no input queue
// whose closing could end it.
void SamplePacketStats(const std::string& device, tcp::TcpConnectionSniffer& sniffer,
                       const SelfMetricOutput& out, std::stop_token stop) {
  // Only `stop` is set; other members keep their defaults.
  metrics::SamplePacketStats(device, sniffer, {.stop = std::move(stop)}, out.stats, out.hostID, out.dryRun);
}

}  // namespace zurid::agent
