/*
 * Turns queues of small codes and durations, and the capture library's packet counters, into
 * periodic samples of named points. Each queue-fed task owns one counter object and gives tickLoop
 * two callbacks, one that applies an item and one that builds the sample; both run on the task's
 * own thread, so the counters need no lock. The packet-statistics task has no input queue: it
 * sleeps until a tick, asks a callback for the totals and passes them on. Running totals keep
 * growing between ticks, while the set-up and login counters are zeroed by OnTick, in dry-run mode
 * too.
 */
#include "metrics/self_metrics.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "capture/packet_source.h"
#include "log/log.h"

namespace zurid::metrics {

namespace {

// Metric names: the aggregator and the service key everything on these texts.
constexpr std::string_view kAgentPrefix = "agents.";
// Indexed by the numeric sample state: entry i names the total in counts_[i], so the order here
// must follow the state codes.
constexpr std::string_view kSampleStateSuffix[8] = {
    ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
    ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",  ".digests_discarded.tput",
};
constexpr std::string_view kConnectionsDroppedIdle = ".connections.dropped_idle.tput";
constexpr std::string_view kConnectionsOpen = ".connections.open.tput";
constexpr std::string_view kConnectionsClose = ".connections.close.tput";
constexpr std::string_view kConnectionsTracked = ".connections.tracked.count";
constexpr std::string_view kReassemblyOverlapConflicts = ".reassembly.overlap_conflicts.tput";
constexpr std::string_view kReassemblyRetransmissions = ".reassembly.retransmissions.tput";
constexpr std::string_view kReassemblyReorderWaits = ".reassembly.reorder_waits.tput";
constexpr std::string_view kReassemblyReorderGiveUps = ".reassembly.reorder_giveups.tput";
constexpr std::string_view kReassemblyLengthLimitDrops = ".reassembly.length_limit_drops.tput";
constexpr std::string_view kReassemblyBudgetSheds = ".reassembly.budget_sheds.tput";
constexpr std::string_view kReassemblyShedBytes = ".reassembly.shed_bytes.tput";
constexpr std::string_view kReassemblyBufferedBytes = ".reassembly.buffered_bytes.count";
constexpr std::string_view kDecoderPreparedEvictions = ".decoder.prepared_evictions.tput";
constexpr std::string_view kDecoderPendingCapHits = ".decoder.pending_cap_hits.tput";
constexpr std::string_view kDecoderStreamedMessages = ".decoder.streamed_messages.tput";
constexpr std::string_view kHostConnectionsTput = "host.connections.tput";
constexpr std::string_view kHostConnectionsTimeUs = "host.connections.time_us";
constexpr std::string_view kHostConnectionsLatencyUs = "host.connections.latency_us";
constexpr std::string_view kAuthBlocked = "host.auth.blocked.tput";
constexpr std::string_view kAuthFailure = "host.auth.failure.tput";
constexpr std::string_view kAuthOther = "host.auth.other.tput";
constexpr std::string_view kAuthAbandoned = "host.auth.abandoned.tput";
constexpr std::string_view kLibpcapPrefix = "libpcap.";
constexpr std::string_view kPacketsReceived = ".packets_received.tput";
constexpr std::string_view kPacketsCaptured = ".packets_captured.tput";
constexpr std::string_view kPacketsDropped = ".packets_dropped.tput";
constexpr std::string_view kPacketsIfDropped = ".packets_ifdropped.tput";

// Log texts.
constexpr std::string_view kUnknownSampleState = "Unknown Sample status sent to TrackDroppedSamples";
constexpr std::string_view kPacketStatsWarning = "PacketStats: ";

// The suffixes bring their own leading dot, so plain appending is enough: ".connections.open.tput"
// becomes "agents.hv_pgsql_query.connections.open.tput".
std::string agentPoint(std::string_view suffix) {
  std::string s;
  s.append(kAgentPrefix).append(kQueryAgentMetricName).append(suffix);
  return s;
}

std::string joined(std::string_view a, std::string_view b, std::string_view c) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// A double holds whole numbers exactly up to 2^53; a larger total is rounded.
double asFloat(uint64_t v) { return static_cast<double>(v); }

// Sleeps until the deadline or a stop request.
void waitUntil(util::Time deadline, const std::stop_token& stop) {
  // Both objects are local, so nothing can notify them, and the predicate is always false, so a
  // spurious wake-up goes back to sleep. Only the deadline or the stop token ends the wait, and
  // the caller must check which one it was.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, stop, deadline, [] { return false; });
}

// The common loop: whichever comes first, an input item (onItem) or a tick (onTick builds the
// sample, sent unless in dry-run mode). Returns when the input is closed and drained, after
// sending what the current tick holds (stamped as the tick that would have come: a capture file
// read in less than a tick must not vanish), or when the tick source is stopped.
template <class T, class OnItem, class OnTick>
void tickLoop(util::Chan<T>& input, const TickSource& tick, util::Chan<Sample>& samples, bool dryRun,
              OnItem onItem, OnTick onTick) {
  util::Ticker ticker(tick.period, util::SystemNow());
  std::vector<T> batch;  // kept from one batch to the next
  // A stop is noticed only here, because the wait below does not take the stop token; the wait
  // ends at the next tick at the latest. Unlike a closed input, a stop returns without sending
  // what the current tick holds.
  while (!tick.stop.stop_requested()) {
    const util::Time now = util::SystemNow();
    // The tick is checked before waiting for input, so an input that always has items ready cannot
    // put it off by more than one batch.
    if (ticker.due(now)) {
      // Moved on before the send, which may wait for room in the samples queue.
      ticker.advance(now);
      // What is still gathering in the queue belongs to the tick that is ending.
      input.try_recv_all(batch);
      for (T& v : batch) onItem(v);
      batch.clear();
      Sample s = onTick(now);
      if (!dryRun) samples.send(std::move(s));
      // Back to the stop check without waiting for input. The result of try_recv_all is not looked
      // at, so a queue closed by now is recognised by RecvBatchUntil in a later pass.
      continue;
    }
    // Items come in batches: a busy input wakes this task per batch, not per item.
    const util::RecvStatus st = util::RecvBatchUntil(input, batch, ticker.next());
    // Applied before the status is looked at, so whatever the batch holds is counted in the last
    // sample of the closed branch.
    for (T& v : batch) onItem(v);
    batch.clear();
    if (st == util::RecvStatus::Closed) {
      if (!dryRun) samples.send(onTick(ticker.next()));
      return;
    }
  }
}

}  // namespace

// ---- Counters --------------------------------------------------------------------------------

DroppedSamplesCounters::DroppedSamplesCounters(uint64_t hostId) : hostId_(hostId) {
  for (std::size_t i = 0; i < 8; ++i) names_[i] = agentPoint(kSampleStateSuffix[i]);
}

void DroppedSamplesCounters::OnState(SampleState s) {
  // The bound keeps a code of 8 or more from writing past counts_; such a code is logged and
  // changes no total.
  if (s < 8) {
    ++counts_[s];
    return;
  }
  log::Warnln(kUnknownSampleState, static_cast<unsigned>(s));
}

// Sends all eight totals, unchanged ones included, and resets nothing: a state reported 5 times
// before the last tick and 2 times since is sent as 7.
Sample DroppedSamplesCounters::OnTick(util::Time t) {
  Sample sample(hostId_, Ts::FromTime(t));
  for (std::size_t i = 0; i < 8; ++i) sample.Add(Specimen{names_[i], asFloat(counts_[i]), kTypeTotal});
  return sample;
}

SnifferEventsCounters::SnifferEventsCounters(uint64_t hostId)
    : hostId_(hostId),
      openName_(agentPoint(kConnectionsOpen)),
      closeName_(agentPoint(kConnectionsClose)),
      evictedName_(agentPoint(kConnectionsDroppedIdle)),
      trackedName_(agentPoint(kConnectionsTracked)) {}

// Evictions are kept apart from closes because they have a point of their own, yet both lower the
// tracked level in OnTick. A code outside these three changes nothing.
void SnifferEventsCounters::OnEvent(tcp::ConnectionState s) {
  switch (s) {
    case tcp::ConnectionOpened:
      ++opened_;
      break;
    case tcp::ConnectionClosed:
      ++closed_;
      break;
    case tcp::ConnectionEvicted:
      ++evicted_;
      break;
  }
}

Sample SnifferEventsCounters::OnTick(util::Time t) {
  Sample sample(hostId_, Ts::FromTime(t));
  const uint64_t gone = closed_ + evicted_;
  // Compared first because the unsigned difference would wrap to a huge number. With 10 opened, 4
  // closed and 1 evicted the level is 5; with 2 opened and 3 gone it is 0.
  const uint64_t tracked = opened_ > gone ? opened_ - gone : 0;
  sample.Add(Specimen{evictedName_, asFloat(evicted_), kTypeTotal});
  sample.Add(Specimen{openName_, asFloat(opened_), kTypeTotal});
  sample.Add(Specimen{closeName_, asFloat(closed_), kTypeTotal});
  sample.Add(Specimen{trackedName_, asFloat(tracked), kTypeGauge});
  // Read from the process-wide counts at the moment of the tick, not gathered from the event
  // queue, so these totals do not restart with a new counter object.
  AddCaptureLimitPoints(sample, tcp::ReadReassemblyStats(), pgsql::ReadDecoderStats());
  return sample;
}

void AddCaptureLimitPoints(Sample& sample, const tcp::ReassemblyStats& r, const pgsql::DecoderStats& d) {
  // Each row becomes one running total; a level that can fall does not belong here, since the loop
  // below gives every row kTypeTotal.
  const std::pair<std::string_view, uint64_t> totals[] = {
      {kReassemblyOverlapConflicts, r.overlapConflicts},
      {kReassemblyRetransmissions, r.retransmissions},
      {kReassemblyReorderWaits, r.reorderWaits},
      {kReassemblyReorderGiveUps, r.reorderGiveUps},
      {kReassemblyLengthLimitDrops, r.lengthLimitDrops},
      {kReassemblyBudgetSheds, r.budgetSheds},
      {kReassemblyShedBytes, r.shedBytes},
      {kDecoderPreparedEvictions, d.preparedEvictions},
      {kDecoderPendingCapHits, d.pendingCapHits},
      {kDecoderStreamedMessages, d.streamedMessages},
  };
  for (auto [suffix, v] : totals) sample.Add(Specimen{agentPoint(suffix), asFloat(v), kTypeTotal});
  // The one level among these points, hence the gauge type. The count is signed and is floored at
  // 0 before the cast, which would turn -1 into 18446744073709551615.
  sample.Add(Specimen{agentPoint(kReassemblyBufferedBytes),
                      asFloat(uint64_t(std::max<int64_t>(r.bufferedBytes, 0))), kTypeGauge});
}

// The sum stays in nanoseconds and is cut to whole microseconds only in OnTick, so small
// remainders add up: three set-ups of 400 ns give 1 us, where rounding each down would give 0.
void SynResponseCounters::OnDuration(util::Duration d) {
  ++count_;
  // A negative value cast to unsigned would swamp the sum. Such a set-up adds no time but is still
  // counted, so it lowers the mean: 300 us and -5 us give a count of 2, a time of 300 and a
  // latency of 150.
  if (d.count() > 0) totalNs_ += static_cast<uint64_t>(d.count());
}

Sample SynResponseCounters::OnTick(util::Time t) {
  Sample sample(hostId_, Ts::FromTime(t));
  const uint64_t us = totalNs_ / 1000;
  sample.Add(Specimen{std::string(kHostConnectionsTput), asFloat(count_), kTypeCount});
  sample.Add(Specimen{std::string(kHostConnectionsTimeUs), asFloat(us), kTypeCount});
  // Without a set-up the mean would be 0 / 0, which is not a number, so the point is left out.
  if (count_ > 0)
    sample.Add(Specimen{std::string(kHostConnectionsLatencyUs), asFloat(us) / asFloat(count_), kTypeCount});
  // Zeroed only after the points are built, so each sample covers just the set-ups applied since
  // the one before.
  count_ = totalNs_ = 0;
  return sample;
}

// Whatever is not blocked, failed or abandoned lands in other_, so an unfamiliar code is still
// counted.
void LoginFailureCounters::OnEvent(pgsql::LoginEvent e) {
  if (e == pgsql::kLoginBlocked)
    ++blocked_;
  else if (e == pgsql::kLoginFailed)
    ++failed_;
  else if (e == pgsql::kLoginAbandoned)
    ++abandoned_;
  else
    ++other_;
}

Sample LoginFailureCounters::OnTick(util::Time t) {
  Sample sample(hostId_, Ts::FromTime(t));
  // Sent as levels although they count one tick's events: three failures in a tick show as 3, and
  // a quiet tick after it shows 0.
  sample.Add(Specimen{std::string(kAuthBlocked), asFloat(blocked_), kTypeGauge});
  sample.Add(Specimen{std::string(kAuthFailure), asFloat(failed_), kTypeGauge});
  sample.Add(Specimen{std::string(kAuthOther), asFloat(other_), kTypeGauge});
  sample.Add(Specimen{std::string(kAuthAbandoned), asFloat(abandoned_), kTypeGauge});
  blocked_ = failed_ = other_ = abandoned_ = 0;
  return sample;
}

// The name is scrubbed once and shared by all four points. For a scrubbed name of "eth0" the first
// is "libpcap.eth0.packets_received.tput".
PacketStatsPoints::PacketStatsPoints(uint64_t hostId, std::string_view interfaceName) : hostId_(hostId) {
  const std::string name = ScrubMetricNameComponent(interfaceName);
  received_ = joined(kLibpcapPrefix, name, kPacketsReceived);
  captured_ = joined(kLibpcapPrefix, name, kPacketsCaptured);
  dropped_ = joined(kLibpcapPrefix, name, kPacketsDropped);
  ifDropped_ = joined(kLibpcapPrefix, name, kPacketsIfDropped);
}

// Passes the source's own running totals straight through; nothing is added up or remembered here,
// so the method can be const.
Sample PacketStatsPoints::OnTick(util::Time t, const capture::Stat& st) const {
  Sample sample(hostId_, Ts::FromTime(t));
  sample.Add(Specimen{received_, asFloat(st.Received), kTypeTotal});
  sample.Add(Specimen{captured_, asFloat(st.Captured), kTypeTotal});
  sample.Add(Specimen{dropped_, asFloat(st.Dropped), kTypeTotal});
  sample.Add(Specimen{ifDropped_, asFloat(st.IfDropped), kTypeTotal});
  return sample;
}

// ---- Tasks -----------------------------------------------------------------------------------

void TrackDroppedSamples(util::Chan<SampleState>& states, const TickSource& tick, util::Chan<Sample>& samples,
                         uint64_t hostId, bool dryRun) {
  // Lives until tickLoop returns, which is why the callbacks may hold it by reference. Each run of
  // the task starts from zero totals.
  DroppedSamplesCounters c(hostId);
  tickLoop(
      states, tick, samples, dryRun, [&](SampleState s) { c.OnState(s); },
      [&](util::Time t) { return c.OnTick(t); });
}

void SampleSnifferEvents(tcp::ConnectionEventChan& events, const TickSource& tick,
                         util::Chan<Sample>& samples, uint64_t hostId, bool dryRun) {
  SnifferEventsCounters c(hostId);
  tickLoop(
      events, tick, samples, dryRun, [&](tcp::ConnectionState s) { c.OnEvent(s); },
      [&](util::Time t) { return c.OnTick(t); });
}

void SampleSynResponseEvents(tcp::DurationChan& durations, const TickSource& tick,
                             util::Chan<Sample>& samples, uint64_t hostId, bool dryRun) {
  SynResponseCounters c(hostId);
  tickLoop(
      durations, tick, samples, dryRun, [&](util::Duration d) { c.OnDuration(d); },
      [&](util::Time t) { return c.OnTick(t); });
}

void SampleLoginFailureEvents(pgsql::LoginEventQueue& events, const TickSource& tick,
                              util::Chan<Sample>& samples, uint64_t hostId, bool dryRun) {
  LoginFailureCounters c(hostId);
  tickLoop(
      events, tick, samples, dryRun, [&](pgsql::LoginEvent e) { c.OnEvent(e); },
      [&](util::Time t) { return c.OnTick(t); });
}

void SamplePacketStats(const std::string& interfaceName, const PacketStatsFn& stats, const TickSource& tick,
                       util::Chan<Sample>& samples, uint64_t hostId, bool dryRun) {
  const PacketStatsPoints points(hostId, interfaceName);
  util::Ticker ticker(tick.period, util::SystemNow());
  for (;;) {
    waitUntil(ticker.next(), tick.stop);
    // waitUntil returns alike for a deadline and a stop, so the stop is checked before the
    // statistics are asked for.
    if (tick.stop.stop_requested()) return;
    const util::Time now = util::SystemNow();
    // The system clock may have been set back during the sleep; the loop then waits again for the
    // same tick.
    if (!ticker.due(now)) continue;
    // Must come before the error paths: if a failed read left the tick due, the next pass would
    // not sleep and the loop would spin, logging each time.
    ticker.advance(now);
    util::Result<capture::Stat> st = stats();
    if (!st) {
      // The end of capture is recognised by its message text. No last sample is sent, since the
      // totals come with a successful read only.
      if (st.error().msg == capture::kEOF) return;
      log::Warn(kPacketStatsWarning, st.error().msg);
      continue;
    }
    Sample s = points.OnTick(now, *st);
    if (!dryRun) samples.send(std::move(s));
  }
}

void SamplePacketStats(const std::string& interfaceName, tcp::TcpConnectionSniffer& sniffer,
                       const TickSource& tick, util::Chan<Sample>& samples, uint64_t hostId, bool dryRun) {
  // The lambda converts to PacketStatsFn, so this calls the overload above and not itself. It
  // holds the sniffer by reference, so the sniffer must outlive this call, which returns only when
  // the task ends.
  SamplePacketStats(
      interfaceName, [&sniffer] { return sniffer.GetPacketStats(); }, tick, samples, hostId, dryRun);
}

}  // namespace zurid::metrics
