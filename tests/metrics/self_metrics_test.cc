/*
 * Exercises the self-metric counters first by hand and then inside the tasks that run them. In the
 * first half a test feeds events to a counter, calls OnTick with a fixed time and compares the
 * returned Sample with the expected points. In the second half a task reads events from one
 * channel and puts a Sample on another at each tick, while the test watches the output. Input
 * channels are closed, or a stop is requested, before the task's thread is joined, since otherwise
 * the join would not return. The tasks use the real clock, so those tests wait for a condition
 * instead of counting ticks.
 */
#include "metrics/self_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "capture/packet_source.h"
#include "log/log.h"

namespace zurid::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// name -> (value, type letter)
std::map<std::string, std::pair<double, char>> points(const Sample& s) {
  // Flattens a sample into an ordered map, so that one comparison checks names, values and types
  // together, and a surplus or missing point fails it as well. The order in which the points were
  // added is lost.
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, sp] : s.Points) out[name] = {sp.Value, static_cast<char>(sp.Type)};
  return out;
}

// The fraction is deliberate: the tests expect a timestamp of 1700000123, which shows that OnTick
// cuts to whole seconds.
const util::Time kT = util::Time(1'700'000'123'400'000'000ns);  // 1700000123.4 s

// ---- Counters ----------------------------------------------------------------------------------

TEST(SelfMetricCounters, DroppedSamplesAreRunningTotalsPerState) {
  DroppedSamplesCounters c(42);
  // Twelve states go in: three 0s account for samples_sent 3, and the doubled 5 and 7 for the two
  // totals of 2. The expected totals add up to twelve again, so the unknown state 9 sent
  // afterwards is logged but counted nowhere.
  for (SampleState s : {0, 0, 0, 1, 2, 3, 4, 5, 5, 6, 7, 7}) c.OnState(s);
  log::ScopedCapture cap;
  c.OnState(9);
  EXPECT_TRUE(cap.Contains("Unknown Sample status sent to TrackDroppedSamples 9"));

  const auto want = std::map<std::string, std::pair<double, char>>{
      {"agents.hv_pgsql_query.samples_sent.tput", {3, 'd'}},
      {"agents.hv_pgsql_query.samples_failedsend.tput", {1, 'd'}},
      {"agents.hv_pgsql_query.samples_audit.tput", {1, 'd'}},
      {"agents.hv_pgsql_query.samples_important.tput", {1, 'd'}},
      {"agents.hv_pgsql_query.samples_ratelimited.tput", {1, 'd'}},
      {"agents.hv_pgsql_query.samples_dropped.tput", {2, 'd'}},
      {"agents.hv_pgsql_query.digests_sent.tput", {1, 'd'}},
      {"agents.hv_pgsql_query.digests_discarded.tput", {2, 'd'}},
  };
  Sample s = c.OnTick(kT);
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Timestamp.Unix(), 1'700'000'123u);
  EXPECT_EQ(points(s), want);
  EXPECT_EQ(points(c.OnTick(kT + 1s)), want);  // never reset
}

TEST(SelfMetricCounters, SnifferEventsTrackOpenConnections) {
  SnifferEventsCounters c(42);
  // The tracked gauge is derived from the others: 3 opened - 1 closed - 1 evicted = 1. The unknown
  // state 9 changes none of the points.
  for (auto e : {tcp::ConnectionOpened, tcp::ConnectionOpened, tcp::ConnectionOpened, tcp::ConnectionClosed,
                 tcp::ConnectionEvicted, static_cast<tcp::ConnectionState>(9)})
    c.OnEvent(e);
  auto want = std::map<std::string, std::pair<double, char>>{
      {"agents.hv_pgsql_query.connections.open.tput", {3, 'd'}},
      {"agents.hv_pgsql_query.connections.close.tput", {1, 'd'}},
      {"agents.hv_pgsql_query.connections.dropped_idle.tput", {1, 'd'}},
      {"agents.hv_pgsql_query.connections.tracked.count", {1, 'g'}},
  };
  // With them, the process-wide counts of reassembly and the decoders (nothing captured here).
  Sample limits(42, Ts::FromTime(kT));
  // OnTick adds these points to its own, so the expected map must contain them too. Empty stats
  // passed through the same function supply the names; their values are checked in
  // CaptureLimitPoints.
  AddCaptureLimitPoints(limits, {}, {});
  for (auto& [name, v] : points(limits)) want[name] = v;
  EXPECT_EQ(points(c.OnTick(kT)), want);
  EXPECT_EQ(points(c.OnTick(kT + 1s)), want);  // a second without events sends the same

  // A restarted task sees connections close that it never saw open.
  SnifferEventsCounters restarted(42);
  // One open and two closes would make -1, but the gauge is held at 0.
  restarted.OnEvent(tcp::ConnectionOpened);
  restarted.OnEvent(tcp::ConnectionClosed);
  restarted.OnEvent(tcp::ConnectionClosed);
  EXPECT_EQ(points(restarted.OnTick(kT))["agents.hv_pgsql_query.connections.tracked.count"].first, 0);
}

TEST(SelfMetricCounters, CaptureLimitPoints) {
  // Every field gets a different value, 1 to 11, so two points fed from each other's field would
  // show up as wrong numbers.
  tcp::ReassemblyStats r;
  r.overlapConflicts = 1, r.retransmissions = 2, r.reorderWaits = 3, r.reorderGiveUps = 4,
  r.lengthLimitDrops = 5;
  // bufferedBytes is a level that can fall again, hence type 'g' in the expected points; the other
  // ten are of type 'd'.
  r.budgetSheds = 6, r.shedBytes = 7, r.bufferedBytes = 8;
  // Filled by position, so the order of the fields in DecoderStats matters here: 9 is
  // prepared_evictions, 10 pending_cap_hits and 11 streamed_messages.
  const pgsql::DecoderStats d{9, 10, 11};
  Sample s(42, Ts::FromTime(kT));
  AddCaptureLimitPoints(s, r, d);
  const auto want = std::map<std::string, std::pair<double, char>>{
      {"agents.hv_pgsql_query.reassembly.overlap_conflicts.tput", {1, 'd'}},
      {"agents.hv_pgsql_query.reassembly.retransmissions.tput", {2, 'd'}},
      {"agents.hv_pgsql_query.reassembly.reorder_waits.tput", {3, 'd'}},
      {"agents.hv_pgsql_query.reassembly.reorder_giveups.tput", {4, 'd'}},
      {"agents.hv_pgsql_query.reassembly.length_limit_drops.tput", {5, 'd'}},
      {"agents.hv_pgsql_query.reassembly.budget_sheds.tput", {6, 'd'}},
      {"agents.hv_pgsql_query.reassembly.shed_bytes.tput", {7, 'd'}},
      {"agents.hv_pgsql_query.reassembly.buffered_bytes.count", {8, 'g'}},
      {"agents.hv_pgsql_query.decoder.prepared_evictions.tput", {9, 'd'}},
      {"agents.hv_pgsql_query.decoder.pending_cap_hits.tput", {10, 'd'}},
      {"agents.hv_pgsql_query.decoder.streamed_messages.tput", {11, 'd'}},
  };
  EXPECT_EQ(points(s), want);
}

TEST(SelfMetricCounters, SynResponsesPerSecond) {
  SynResponseCounters c(42);
  // 1500 us + 500 us = 2000 us over two set-ups, which makes a mean latency of 1000 us. Unlike the
  // running totals above, these points start again from zero after each tick.
  c.OnDuration(1500us);
  c.OnDuration(500us);
  Sample s = c.OnTick(kT);
  EXPECT_EQ(s.Timestamp.Unix(), 1'700'000'123u);
  EXPECT_THAT(points(s), UnorderedElementsAre(Pair("host.connections.tput", Pair(2, 'c')),
                                              Pair("host.connections.time_us", Pair(2000, 'c')),
                                              Pair("host.connections.latency_us", Pair(1000, 'c'))));
  // No set-up in the next second: zeros are sent, the latency is absent.
  EXPECT_THAT(points(c.OnTick(kT + 1s)),
              UnorderedElementsAre(Pair("host.connections.tput", Pair(0, 'c')),
                                   Pair("host.connections.time_us", Pair(0, 'c'))));
  // Microseconds are whole before the mean; a set-up measured below zero adds no time.
  c.OnDuration(1999ns);
  // The sum is 1999 ns + 0 + 1001 ns = 3000 ns, so 3 us; cutting each duration to microseconds
  // before adding would give only 1 + 0 + 1 = 2. The mean of 1 is those 3 us over three set-ups,
  // the negative one included.
  c.OnDuration(-20us);
  c.OnDuration(1001ns);
  auto p = points(c.OnTick(kT + 2s));
  EXPECT_EQ(p["host.connections.time_us"].first, 3);
  EXPECT_EQ(p["host.connections.latency_us"].first, 1);
}

TEST(SelfMetricCounters, LoginFailuresPerSecond) {
  LoginFailureCounters c(42);
  // Eight events go in and the four expected values, 1 + 2 + 2 + 3, add up to eight, so no code is
  // left uncounted, not even 7. That differs from DroppedSamplesCounters, which leaves an unknown
  // state out of its points.
  for (pgsql::LoginEvent e : {0, 1, 1, 2, 3, 3, 3, 7}) c.OnEvent(e);
  EXPECT_THAT(points(c.OnTick(kT)), UnorderedElementsAre(Pair("host.auth.blocked.tput", Pair(1, 'g')),
                                                         Pair("host.auth.failure.tput", Pair(2, 'g')),
                                                         Pair("host.auth.other.tput", Pair(2, 'g')),
                                                         Pair("host.auth.abandoned.tput", Pair(3, 'g'))));
  // The type is 'g', yet the values cover a single tick: without new events all four points are
  // still sent, now as zeros.
  EXPECT_THAT(points(c.OnTick(kT + 1s)),
              UnorderedElementsAre(Pair("host.auth.blocked.tput", Pair(0, 'g')),
                                   Pair("host.auth.failure.tput", Pair(0, 'g')),
                                   Pair("host.auth.other.tput", Pair(0, 'g')),
                                   Pair("host.auth.abandoned.tput", Pair(0, 'g'))));
}

TEST(SelfMetricCounters, PacketStatsNamedAfterTheScrubbedDevice) {
  // The scrubbed name is lower case, loses its leading separator and has each run of other
  // characters turned into one underscore: "_{" becomes "_", and the closing brace leaves the
  // underscore at the end.
  PacketStatsPoints p(42, "\\Device\\NPF_{0A1B}");
  capture::Stat st;
  // 4'000'000'000 is above 2'147'483'647, so a detour through a signed 32-bit integer would spoil
  // it. A double holds it exactly.
  st.Received = 4'000'000'000u, st.Captured = 20, st.Dropped = 3, st.IfDropped = 1;
  EXPECT_THAT(points(p.OnTick(kT, st)),
              UnorderedElementsAre(Pair("libpcap.device_npf_0a1b_.packets_received.tput", Pair(4e9, 'd')),
                                   Pair("libpcap.device_npf_0a1b_.packets_captured.tput", Pair(20, 'd')),
                                   Pair("libpcap.device_npf_0a1b_.packets_dropped.tput", Pair(3, 'd')),
                                   Pair("libpcap.device_npf_0a1b_.packets_ifdropped.tput", Pair(1, 'd'))));
}

// ---- Tasks (a short tick on the real clock) ----------------------------------------------------

constexpr auto kWait = 10s;  // deadline for what must happen within a few ticks

// Receives samples until one satisfies pred; false after the deadline.
template <class Pred>
bool receiveUntil(util::Chan<Sample>& samples, Pred pred) {
  // The deadline is fixed once for the whole search, so a steady flow of samples that do not match
  // cannot prolong the wait. Samples that fail pred are consumed and gone.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (auto s = samples.recv_until(deadline))
    if (pred(*s)) return true;
  return false;
}

// An absent point reads as -1, which no counter here is expected to send, so a test can tell it
// from a real 0.
double value(const Sample& s, std::string_view name) {
  const Specimen* sp = s.Get(name);
  return sp ? sp->Value : -1;
}

TEST(SelfMetricTasks, TrackDroppedSamplesSendsEveryTickUntilItsInputCloses) {
  util::Chan<SampleState> states(500);
  util::Chan<Sample> samples(1024);  // never full within a test: a task never waits for room
  const TickSource tick{5ms, {}};
  std::thread task([&] { TrackDroppedSamples(states, tick, samples, 42, false); });
  for (SampleState s : {0, 0, 6}) states.send(s);
  // The three states may be spread over several ticks. Because the points are running totals, the
  // sample that sees the last state, and each one after it, satisfies the condition.
  EXPECT_TRUE(receiveUntil(samples, [](const Sample& s) {
    return s.Host == 42 && value(s, "agents.hv_pgsql_query.samples_sent.tput") == 2 &&
           value(s, "agents.hv_pgsql_query.digests_sent.tput") == 1;
  }));
  states.close();
  task.join();  // returns on its own
}

TEST(SelfMetricTasks, ClosingTheInputSendsWhatTheCurrentTickHolds) {
  util::Chan<tcp::ConnectionState> events(64);
  util::Chan<Sample> samples(16);
  // With no tick due, the only thing that can make the task send is the closing of its input, so
  // exactly one sample must be there after the join. It holds all three queued events: 2 opened,
  // and 2 - 1 = 1 tracked.
  const TickSource tick{std::chrono::hours(1), {}};  // no tick comes while the test runs
  std::thread task([&] { SampleSnifferEvents(events, tick, samples, 42, false); });
  events.send(tcp::ConnectionOpened);
  events.send(tcp::ConnectionOpened);
  events.send(tcp::ConnectionClosed);
  events.close();
  task.join();
  ASSERT_EQ(samples.size(), 1u);
  const Sample s = *samples.try_recv();
  EXPECT_EQ(value(s, "agents.hv_pgsql_query.connections.open.tput"), 2);
  EXPECT_EQ(value(s, "agents.hv_pgsql_query.connections.tracked.count"), 1);
  EXPECT_GT(s.Timestamp, Ts::Now());  // the tick that would have come
}

TEST(SelfMetricTasks, DryRunSendsNothingButKeepsCounting) {
  util::Chan<tcp::ConnectionState> events(64);
  util::Chan<Sample> samples(1024);
  const TickSource tick{1ms, {}};
  std::thread task([&] { SampleSnifferEvents(events, tick, samples, 42, true); });
  events.send(tcp::ConnectionOpened);
  std::this_thread::sleep_for(20ms);  // lets ticks pass: the behaviour under test is their silence
  events.close();
  task.join();
  // Checked after the join, so this also covers the last sample, which a task outside a dry run
  // sends when its input closes.
  EXPECT_EQ(samples.size(), 0u);
}

TEST(SelfMetricTasks, ConnectionLatencyAndStop) {
  tcp::DurationChan durations(64);
  util::Chan<Sample> samples(1024);
  std::stop_source stop;
  // The stop token travels inside the TickSource, the one route by which request_stop reaches the
  // task.
  const TickSource tick{5ms, stop.get_token()};
  std::thread task([&] { SampleSynResponseEvents(durations, tick, samples, 42, false); });
  durations.send(1500us);
  // The count is per tick, so just one sample carries the 1 and the samples have to be looked at
  // one by one.
  EXPECT_TRUE(receiveUntil(samples, [](const Sample& s) { return value(s, "host.connections.tput") == 1; }));
  // The input stays open: a stop request ends the task.
  stop.request_stop();
  while (samples.try_recv()) {
  }
  task.join();
}

TEST(SelfMetricTasks, LoginFailuresFromTheDecodersQueue) {
  pgsql::LoginEvents logins;
  util::Chan<Sample> samples(1024);
  const TickSource tick{5ms, {}};
  std::thread task([&] { SampleLoginFailureEvents(logins.Queue(), tick, samples, 42, false); });
  for (pgsql::LoginEvent e : {pgsql::kLoginFailed, pgsql::kLoginFailed, pgsql::kLoginBlocked})
    ASSERT_TRUE(logins.Send(e));
  // The levels are per tick: add them up until every event was seen.
  double failed = 0, blocked = 0;
  // Two failures may fall into different ticks, and then no single sample shows 2. The condition
  // is met at the moment both sums are exact; an event counted twice would overshoot and run into
  // the deadline.
  EXPECT_TRUE(receiveUntil(samples, [&](const Sample& s) {
    failed += value(s, "host.auth.failure.tput");
    blocked += value(s, "host.auth.blocked.tput");
    return failed == 2 && blocked == 1;
  }));
  logins.Queue().close();  // the task ends once its queue is closed
  task.join();
}

TEST(SelfMetricTasks, PacketStatsSkipsErrorsAndEndsWithTheCapture) {
  util::Chan<Sample> samples(1024);
  std::atomic<int> calls = 0;
  // One answer per tick: first an error, which is logged and skipped, then a good reading, and
  // from the third call on kEOF, which ends the task.
  PacketStatsFn stats = [&]() -> util::Result<capture::Stat> {
    switch (calls++) {
      case 0:
        return util::Fail("stats unavailable");
      case 1: {
        capture::Stat st;
        st.Captured = 7;
        return st;
      }
      default:
        return util::Fail(capture::kEOF);
    }
  };
  log::ScopedCapture cap;
  // Runs on the test's own thread: if kEOF did not end the loop, this call would never return.
  SamplePacketStats("eth0", stats, TickSource{2ms, {}}, samples, 42, false);  // returns at the end
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(cap.Contains("PacketStats: stats unavailable"));
  auto s = samples.try_recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(value(*s, "libpcap.eth0.packets_captured.tput"), 7);
  // Just one sample for three calls: neither the error nor the end of the capture produces one.
  EXPECT_FALSE(samples.try_recv());
}

}  // namespace
}  // namespace zurid::metrics
