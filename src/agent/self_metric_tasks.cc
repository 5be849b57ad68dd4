// The self-metric tasks and profiling as the run sequence starts them, on their process-wide
// inputs. Every tick is a whole second of the system clock.
#include "agent/self_metric_tasks.h"

#include "metrics/self_metrics.h"
#include "pgsql/login_events.h"

namespace zurid::agent {

void TrackDroppedSamples(util::Chan<metrics::SampleState>& states, const SelfMetricOutput& out) {
  metrics::TrackDroppedSamples(states, {}, out.stats, out.hostID, out.dryRun);
}

void SampleSnifferEvents(tcp::ConnectionEventChan& events, const SelfMetricOutput& out) {
  metrics::SampleSnifferEvents(events, {}, out.stats, out.hostID, out.dryRun);
}

void SampleSynResponseEvents(tcp::DurationChan& durations, const SelfMetricOutput& out) {
  metrics::SampleSynResponseEvents(durations, {}, out.stats, out.hostID, out.dryRun);
}

void SampleLoginFailureEvents(const SelfMetricOutput& out, util::Chan<bool>& done) {
  metrics::SampleLoginFailureEvents({}, out.stats, out.hostID, out.dryRun, &done);
}

void SamplePacketStats(const std::string& device, tcp::TcpConnectionSniffer& sniffer,
                       const SelfMetricOutput& out) {
  metrics::SamplePacketStats(device, sniffer, {}, out.stats, out.hostID, out.dryRun);
}

std::shared_ptr<LoginEventChan> NewLoginEvents() { return pgsql::NewLoginEvents(); }

}  // namespace zurid::agent
