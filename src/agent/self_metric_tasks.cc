// Interim bodies: the self-metric samplers and profiling are not in this build yet. Each task
// still reads its input to the end so that its producers never wait on it.
#include "agent/self_metric_tasks.h"

namespace zurid::agent {
namespace {

std::shared_ptr<LoginEventChan>& loginEvents() {
  static std::shared_ptr<LoginEventChan> q;
  return q;
}

template <class T>
void drain(util::Chan<T>& in) {
  while (in.recv()) {
  }
}

}  // namespace

void TrackDroppedSamples(util::Chan<metrics::SampleState>& states, const SelfMetricOutput&) { drain(states); }

void SampleSnifferEvents(tcp::ConnectionEventChan& events, const SelfMetricOutput&) { drain(events); }

void SampleSynResponseEvents(tcp::DurationChan& durations, const SelfMetricOutput&) { drain(durations); }

void SampleLoginFailureEvents(const SelfMetricOutput&, util::Chan<bool>& done) {
  if (auto q = loginEvents()) drain(*q);
  done.close();
}

void SamplePacketStats(const std::string&, tcp::TcpConnectionSniffer&, const SelfMetricOutput&) {}

std::shared_ptr<LoginEventChan> NewLoginEvents() {
  loginEvents() = std::make_shared<LoginEventChan>(64);
  return loginEvents();
}

util::Result<void> Profile(uint64_t, const std::string&, const std::string&) {
  return util::Fail("profiling is not available in this build");
}

}  // namespace zurid::agent
