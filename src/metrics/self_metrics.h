#pragma once
// The agent's metrics about its own work: what became of samples and digests, the connections
// the sniffer opened, closed and evicted, how long new server connections took to answer, the
// capture library's packet counters, and logins that did not succeed. Five small tasks of one
// shape: each keeps a few counters fed by its input and, on every tick, turns them into a
// Sample for the aggregator sender on the shared samples queue (waiting for room). In dry-run
// mode the counters still advance but no sample is sent.
//
// Each task is a counter class (the rules, driven directly by tests and benchmarks) run by a
// common loop that waits on the input until the next tick. Nothing here is on the capture
// path: the sniffer and the decoder only hand codes to queues.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "capture/stat.h"
#include "metrics/query_sample.h"
#include "metrics/sample.h"
#include "pgsql/decoder_stats.h"
#include "pgsql/login_events.h"
#include "tcp/handler.h"
#include "tcp/reassembly_stats.h"
#include "tcp/sniffer.h"
#include "util/chan.h"
#include "util/deadline.h"
#include "util/error.h"

namespace zurid::metrics {

// The agent's metric component: its own points are named "agents." + this + suffix.
inline constexpr std::string_view kQueryAgentMetricName = "hv_pgsql_query";

// The names the run sequence reports the tasks under.
inline constexpr std::string_view kTrackDroppedSamplesTaskName = "trackDroppedSamples";
inline constexpr std::string_view kSampleSnifferEventsTaskName = "sampleSnifferEvents";
inline constexpr std::string_view kSampleSynResponseEventsTaskName = "sampleSynResponseEvents";
inline constexpr std::string_view kSamplePacketStatsTaskName = "samplePacketStats";
inline constexpr std::string_view kSampleLoginFailureEventsTaskName = "sampleLoginFailureEvents";

// When the tasks tick: on every whole multiple of `period` of the system clock (a task's first
// tick is the first boundary after it starts). A stop request is the tick source closing: every
// task ends at its next wake-up (at the latest one period later), the packet-statistics task at
// once.
struct TickSource {
  util::Duration period = std::chrono::seconds(1);
  std::stop_token stop;
};

// ---- Counters --------------------------------------------------------------------------------

// TrackDroppedSamples: one running total per sample state (0 to 7), never reset; every tick
// sends all eight as "agents.<name>.samples_sent.tput" and the like, type 'd'. Any other code
// is logged ("Unknown Sample status sent to TrackDroppedSamples") and ignored.
class DroppedSamplesCounters {
 public:
  explicit DroppedSamplesCounters(uint64_t hostId);
  void OnState(SampleState s);
  Sample OnTick(util::Time t);

 private:
  uint64_t hostId_;
  uint64_t counts_[8] = {};
  std::string names_[8];
};

// SampleSnifferEvents: running totals of opened, closed and evicted connections (type 'd') and
// the connections tracked now, opened - closed - evicted (type 'g'). A restarted task starts
// from 0 while older connections still close: the tracked level then stays at 0 rather than
// going below it.
// Beside them, what the captured traffic cost the process-wide bounds of reassembly and the
// decoders (AddCaptureLimitPoints).
class SnifferEventsCounters {
 public:
  explicit SnifferEventsCounters(uint64_t hostId);
  void OnEvent(tcp::ConnectionState s);
  Sample OnTick(util::Time t);

 private:
  uint64_t hostId_;
  uint64_t opened_ = 0, closed_ = 0, evicted_ = 0;
  std::string openName_, closeName_, evictedName_, trackedName_;
};

// The process-wide counts of reassembly and the decoders as running totals (type 'd'):
// "agents.hv_pgsql_query.reassembly.overlap_conflicts.tput", ".reassembly.retransmissions.tput",
// ".reassembly.reorder_waits.tput", ".reassembly.reorder_giveups.tput",
// ".reassembly.length_limit_drops.tput", ".reassembly.budget_sheds.tput",
// ".reassembly.shed_bytes.tput", ".decoder.prepared_evictions.tput",
// ".decoder.pending_cap_hits.tput", ".decoder.streamed_messages.tput"; and the payload held now,
// ".reassembly.buffered_bytes.count" (type 'g').
void AddCaptureLimitPoints(Sample& sample, const tcp::ReassemblyStats& r, const pgsql::DecoderStats& d);

// SampleSynResponseEvents: the connection set-ups of one tick, "host.connections.tput" and
// their total time "host.connections.time_us" (sent every tick, 0 included) and their mean
// "host.connections.latency_us" (only when there was one), type 'c'; then zeroed. A set-up
// measured below zero (capture timestamps may go back by a few microseconds) counts as 0.
class SynResponseCounters {
 public:
  explicit SynResponseCounters(uint64_t hostId) : hostId_(hostId) {}
  void OnDuration(util::Duration d);
  Sample OnTick(util::Time t);

 private:
  uint64_t hostId_;
  uint64_t count_ = 0;
  uint64_t totalNs_ = 0;
};

// SampleLoginFailureEvents: logins blocked, failed and other in one tick, as levels
// "host.auth.blocked.tput", "host.auth.failure.tput", "host.auth.other.tput" (type 'g'), and
// logins the client abandoned (it hung up before the server decided), "host.auth.abandoned.tput";
// sent every tick, then zeroed.
class LoginFailureCounters {
 public:
  explicit LoginFailureCounters(uint64_t hostId) : hostId_(hostId) {}
  void OnEvent(pgsql::LoginEvent e);
  Sample OnTick(util::Time t);

 private:
  uint64_t hostId_;
  uint64_t blocked_ = 0, failed_ = 0, other_ = 0, abandoned_ = 0;
};

// SamplePacketStats: the capture library's running totals for one device or file, named with
// the scrubbed name: "libpcap.<name>.packets_received.tput", ".packets_captured.tput",
// ".packets_dropped.tput", ".packets_ifdropped.tput", type 'd'.
class PacketStatsPoints {
 public:
  PacketStatsPoints(uint64_t hostId, std::string_view interfaceName);
  Sample OnTick(util::Time t, const capture::Stat& st) const;

 private:
  uint64_t hostId_;
  std::string received_, captured_, dropped_, ifDropped_;
};

// ---- Tasks -----------------------------------------------------------------------------------
// Each sends its sample once per tick; each ends when its input queue is closed (and drained),
// or when the tick source is stopped.

void TrackDroppedSamples(util::Chan<SampleState>& states, const TickSource& tick, util::Chan<Sample>& samples,
                         uint64_t hostId, bool dryRun);

void SampleSnifferEvents(tcp::ConnectionEventChan& events, const TickSource& tick,
                         util::Chan<Sample>& samples, uint64_t hostId, bool dryRun);

void SampleSynResponseEvents(tcp::DurationChan& durations, const TickSource& tick,
                             util::Chan<Sample>& samples, uint64_t hostId, bool dryRun);

// Reads the decoders' login events (pgsql::LoginEvents::Queue()) until that queue is closed.
void SampleLoginFailureEvents(pgsql::LoginEventQueue& events, const TickSource& tick,
                              util::Chan<Sample>& samples, uint64_t hostId, bool dryRun);

// The capture statistics of one sniffer: its GetPacketStats, or a stand-in in tests.
using PacketStatsFn = std::function<util::Result<capture::Stat>()>;

// Asks for the statistics on every tick. The end-of-capture error ("EOF": the sniffer stopped)
// ends the task; any other error is logged ("PacketStats: " and the error) and the tick skipped.
// Ends also when the tick source is stopped.
void SamplePacketStats(const std::string& interfaceName, const PacketStatsFn& stats, const TickSource& tick,
                       util::Chan<Sample>& samples, uint64_t hostId, bool dryRun);
void SamplePacketStats(const std::string& interfaceName, tcp::TcpConnectionSniffer& sniffer,
                       const TickSource& tick, util::Chan<Sample>& samples, uint64_t hostId, bool dryRun);

}  // namespace zurid::metrics
