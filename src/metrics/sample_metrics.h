#pragma once
// The metric sampler: folds query events into per-family counters (query id per action,
// database, user, client host, verb, comment tag, plus totals) and once a second turns the
// counters of that second into one Sample for the aggregator.
//
// Event processing never formats: families are found through hash maps (by query id, or by
// the raw text first so that repeat visitors skip scrubbing), and metric names are built
// only at flush, once per family and second. Families are reused from second to second and
// swept once a minute when idle.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/latency_histogram.h"
#include "metrics/sample.h"
#include "pgsql/query_event.h"
#include "util/chan.h"
#include "util/deadline.h"
#include "util/mutex.h"

namespace zurid::metrics {

// Settings the sampler reads (process-wide options, passed in by the run sequence).
struct SampleMetricsOptions {
  bool disableDbMetrics = false;      // disable-db-metrics
  bool disableUserMetrics = false;    // disable-user-metrics
  bool disableCallerMetrics = false;  // disable-caller-metrics
  bool disableTagging = false;        // disable-tagging
  // 2^capture-subsampling with subsample-scaling on (0 when it overflows), else 1.
  uint64_t subsamplingScalingFactor = 1;
  // Executions at or below this duration are not counted (no option sets it).
  util::Duration minimumDuration{0};
  // The agent's metric component: its running total is "agents.<name>.queries.tput".
  std::string queryAgentMetricName = "hv_pgsql_query";
  // latency-histogram: each query family also sends its latency distribution, one counter per
  // bucket in use, once per latency-histogram-period: the counts add up over the period and go
  // with the flush of the second that ends it (a multiple of the period since the epoch, so
  // hosts agree), not every second. A busy family fills tens of buckets; sending them every
  // second would multiply the aggregator's traffic. Whole seconds, at least one.
  bool latencyHistogram = false;
  util::Duration latencyHistogramPeriod = std::chrono::seconds(60);
};

// Task status reports: (task, status, event), as the task status table takes them.
using StatusReporter =
    std::function<void(std::string_view task, std::string_view status, std::string_view event)>;

inline constexpr std::string_view kSampleMetricsTaskName = "sampleMetrics";

// One error code seen by a family this second.
struct ErrorStat {
  std::string code;
  uint32_t count = 0;
};

// The counters of one family for the current second.
struct FamilyStats {
  uint64_t Count = 0;
  int64_t Duration = 0;  // nanoseconds
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<ErrorStat> Errors;  // in order of first appearance
  // The counted executions' durations since the last period's end; only query families fill
  // it, and only when asked for. Not part of the second's counters: reset() keeps it.
  LatencyHistogram Latency;

  // Zeroes the second's counters and empties Errors, keeping their storage.
  void reset();
  // Nothing to send now or later: the sweep may forget the family.
  bool idle() const { return Count == 0 && Latency.Empty(); }
};

// Writes one family's points under the name prefix into the sample, then resets the family;
// with `latency`, also its latency buckets, which are then emptied.
void addSpecimens(std::string_view name, FamilyStats& f, Sample& sample, uint64_t scale,
                  bool latency = false);

// The sampler's state and rules, driven by the loop below (or directly by tests).
class MetricSampler {
 public:
  MetricSampler(uint64_t hostID, bool dryRun, SampleMetricsOptions opts, StatusReporter status = {});

  void OnEvent(const pgsql::QueryEvent& e);
  // The once-a-second flush: the sample to send, if any. The latency buckets go with it when
  // t ends a histogram period, or when `last` (the input closed: the partial period leaves).
  std::optional<Sample> OnSecondTick(util::Time t, bool last = false);
  // Forgets every family without a counted execution since the last flush (and no latency
  // buckets waiting for the period's end).
  void OnMinuteTick(util::Time t);

  // Introspection for tests and benchmarks.
  struct Sizes {
    std::size_t queries[4], databases, users, callers, verbs, tags;
  };
  Sizes sizes() const;
  uint64_t eventsSeen() const { return eventCounter_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ByString = std::unordered_map<std::string, FamilyStats, StringHash, std::equal_to<>>;
  // Raw text -> its family (nullptr when the text scrubs to nothing): the shortcut that
  // spares scrubbing for texts seen before. Emptied of stale entries by the sweep.
  using RawIndex = std::unordered_map<std::string, FamilyStats*, StringHash, std::equal_to<>>;
  struct NamedSet {
    ByString families;  // by scrubbed name
    RawIndex raw;
    // The last raw text looked up and its family: a connection's events all carry the same
    // database, user and client, and a busy server's events come in runs of one connection, so
    // most lookups are the last one again and cost a comparison of a few bytes, not a hash.
    std::string lastRaw;
    FamilyStats* last = nullptr;
    bool hasLast = false;
  };

  // The families an event counts in, in order, into touched_; true for an explain sample.
  bool collectFamilies(const pgsql::QueryEvent& e);
  void addNamed(NamedSet& set, std::string_view raw);
  void addTags(const std::vector<pgsql::Tag>& tags);
  FamilyStats* lookupNamed(NamedSet& set, std::string_view raw);
  FamilyStats* lookupTag(std::string_view name, std::string_view value);
  static void sweep(NamedSet& set);
  // Adds the latency counts waiting in pendingLatency_ to their histograms.
  void foldLatency();

  uint64_t hostID_;
  bool dryRun_;
  SampleMetricsOptions opts_;
  StatusReporter status_;
  std::string agentPointName_;

  std::unordered_map<uint64_t, FamilyStats> queries_[4];  // by action: query, execute, prepare, close
  // The query family found last, by action and id: repeats of one statement come in runs.
  struct LastQuery {
    std::size_t action = 0;
    uint64_t id = 0;
    FamilyStats* family = nullptr;  // none yet, or swept
  } lastQuery_;
  FamilyStats totals_, taggedTotals_;
  NamedSet databases_, users_, callers_, verbs_;
  NamedSet tags_;  // scrubbed key "name.value"; raw key length-prefixed name + value
  uint64_t eventCounter_ = 0;
  int64_t latencyPeriodSeconds_ = 60;
  std::size_t latencyPoints_ = 0;  // latency buckets in use, to go with the period's flush
  std::size_t lastPoints_ = 0;     // the last flush's points, buckets aside

  // An execution's latency bucket is counted in batches: the histograms of thousands of
  // families do not stay in the cache, and counting each at once waits for its memory, while a
  // batch asks for the memory of the counts a few places ahead and waits for many at a time.
  struct PendingLatency {
    LatencyHistogram* histogram;
    int bucket;
  };
  std::vector<PendingLatency> pendingLatency_;

  // Reused per event.
  std::vector<FamilyStats*> touched_;
  std::string scratch_, errorCode_;
};

// The metric sampler as the decoders' event sink. A decoder counts each event on its own
// thread, right after writing it (Put), and the sampler's task wakes only to flush on every
// whole second and sweep on every whole minute (Run). Handing each event to a thread of its own
// would cost a queue lock, a wake-up now and then and the transfer of the event's cache lines to
// another core: more than counting it. One lock guards the counters: a decoder holds it while
// it counts one event, the task while it flushes one second; with one decoder thread per
// capture it is hardly ever contended.
class SharedSampler final : public pgsql::EventSink {
 public:
  // What is done with each event once it is counted, on the same thread and under the same
  // lock (the sample collector); it may keep the event.
  using EventFn = std::function<void(const pgsql::EventPtr&)>;

  SharedSampler(uint64_t hostID, bool dryRun, SampleMetricsOptions opts, StatusReporter status = {},
                EventFn passOn = {});

  void Put(pgsql::EventPtr e) override;
  // No event comes any more: Run sends what the current second holds and returns (in dry-run
  // mode it goes on flushing every second until stopped).
  void Close();

  // The sampler task: flushes on every whole second and sweeps on every whole minute of `now`,
  // sending each sample on `samples` (waiting for room), until closed or stopped. Every event
  // put before a second's flush counts in that second. It waits on the steady clock for what
  // `now` says remains to the next tick.
  void Run(util::Chan<Sample>& samples, const util::NowFn& now = util::SystemNow, std::stop_token stop = {});

 private:
  util::Mutex mu_;
  std::condition_variable_any closing_;
  MetricSampler sampler_ ZURID_GUARDED_BY(mu_);
  bool closed_ ZURID_GUARDED_BY(mu_) = false;
  const bool dryRun_;
  const EventFn passOn_;
};

}  // namespace zurid::metrics
