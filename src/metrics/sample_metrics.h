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
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/sample.h"
#include "util/chan.h"
#include "util/deadline.h"

namespace zurid::metrics {

// A comment tag as the sampler reads it.
struct TagView {
  std::string_view Name;
  std::string_view Value;
};

// What the sampler reads of a query event. The decoder's event type is adapted to this (see
// QueryEventAdapter), so the sampler and its tests do not depend on the decoder.
class QueryEventView {
 public:
  virtual ~QueryEventView() = default;
  virtual std::string_view Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view Database() const = 0;
  virtual util::Duration Duration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  // The event's tags, by index (0 <= i < NumTags()), so that no list is copied.
  virtual std::size_t NumTags() const = 0;
  virtual TagView Tag(std::size_t i) const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// Adapts any event type with the decoder's accessors (Tags() a list of {Name, Value}).
template <class E>
class QueryEventAdapter final : public QueryEventView {
 public:
  explicit QueryEventAdapter(const E& e) : e_(e) {}
  std::string_view Action() const override { return e_.Action(); }
  uint64_t AffectedRows() const override { return e_.AffectedRows(); }
  bool BadIndexFlag() const override { return e_.BadIndexFlag(); }
  std::string_view Database() const override { return e_.Database(); }
  util::Duration Duration() const override { return e_.Duration(); }
  std::string_view Error() const override { return e_.Error(); }
  bool IsBlacklisted() const override { return e_.IsBlacklisted(); }
  bool IsCursorOp() const override { return e_.IsCursorOp(); }
  bool NoIndexFlag() const override { return e_.NoIndexFlag(); }
  std::string_view Origin() const override { return e_.Origin(); }
  uint64_t QueryID() const override { return e_.QueryID(); }
  bool SlowQueryFlag() const override { return e_.SlowQueryFlag(); }
  std::size_t NumTags() const override { return std::size(e_.Tags()); }
  TagView Tag(std::size_t i) const override {
    const auto& t = e_.Tags()[i];
    return {t.Name, t.Value};
  }
  std::string_view User() const override { return e_.User(); }
  std::string_view Verb() const override { return e_.Verb(); }
  uint32_t Warnings() const override { return e_.Warnings(); }

 private:
  const E& e_;
};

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
};

// Task status reports: (task, status, event), as the task status table takes them.
using StatusReporter = std::function<void(std::string_view task, std::string_view status, std::string_view event)>;

inline constexpr std::string_view kSampleMetricsTaskName = "sampleMetrics";

// One error code seen by a family this second.
struct errorStat {
  std::string code;
  uint32_t count = 0;
};

// The counters of one family for the current second.
struct familyStats {
  uint64_t Count = 0;
  int64_t Duration = 0;  // nanoseconds
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<errorStat> Errors;  // in order of first appearance

  // Zeroes the counters and empties Errors, keeping its storage.
  void reset();
};

// Writes one family's points under the name prefix into the sample, then resets the family.
void addSpecimens(std::string_view name, familyStats& f, Sample& sample, uint64_t scale);

// The sampler's state and rules, driven by the loop below (or directly by tests).
class MetricSampler {
 public:
  MetricSampler(uint64_t hostID, bool dryRun, SampleMetricsOptions opts, StatusReporter status = {});

  void OnEvent(const QueryEventView& e);
  // The once-a-second flush: the sample to send, if any.
  std::optional<Sample> OnSecondTick(util::Time t);
  // Forgets every family without a counted execution since the last flush.
  void OnMinuteTick(util::Time t);

  // Introspection for tests and benchmarks.
  struct Sizes {
    std::size_t queries[4], databases, users, callers, verbs, tags;
  };
  Sizes sizes() const;
  uint64_t eventsSeen() const { return eventCounter_; }

 private:
  struct stringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using byString = std::unordered_map<std::string, familyStats, stringHash, std::equal_to<>>;
  // Raw text -> its family (nullptr when the text scrubs to nothing): the shortcut that
  // spares scrubbing for texts seen before. Emptied of stale entries by the sweep.
  using rawIndex = std::unordered_map<std::string, familyStats*, stringHash, std::equal_to<>>;
  struct namedSet {
    byString families;  // by scrubbed name
    rawIndex raw;
  };

  familyStats* lookupNamed(namedSet& set, std::string_view raw);
  familyStats* lookupTag(std::string_view name, std::string_view value);
  static void sweep(namedSet& set);

  uint64_t hostID_;
  bool dryRun_;
  SampleMetricsOptions opts_;
  StatusReporter status_;
  std::string agentPointName_;

  std::unordered_map<uint64_t, familyStats> queries_[4];  // by action q, e, p, c
  familyStats totals_, taggedTotals_;
  namedSet databases_, users_, callers_, verbs_;
  namedSet tags_;  // scrubbed key "name.value"; raw key length-prefixed name + value
  uint64_t eventCounter_ = 0;

  // Reused per event.
  std::vector<familyStats*> touched_;
  std::string scratch_, errorCode_;
};

// The sampler task: reads events until the queue is closed (in dry-run mode it then keeps
// flushing every second until stopped), flushes on every whole second and sweeps on every
// whole minute of `now`, and sends each sample on `samples`, waiting for room.
// E is the queue's element, a pointer-like handle to an event with the decoder's accessors.
template <class E>
void SampleMetrics(util::Chan<E>& events, util::Chan<Sample>& samples, uint64_t hostID, bool dryRun,
                   SampleMetricsOptions opts, StatusReporter status, util::NowFn now = util::SystemNow,
                   std::stop_token stop = {});

namespace detail {
// Sleeps until the deadline or a stop request.
void waitUntil(util::Time deadline, const std::stop_token& stop);
}  // namespace detail

template <class E>
void SampleMetrics(util::Chan<E>& events, util::Chan<Sample>& samples, uint64_t hostID, bool dryRun,
                   SampleMetricsOptions opts, StatusReporter status, util::NowFn now, std::stop_token stop) {
  using namespace std::chrono_literals;
  MetricSampler sampler(hostID, dryRun, std::move(opts), std::move(status));
  util::Time t0 = now();
  util::Ticker second(1s, t0), minute(60s, t0);
  bool open = true;
  while (!stop.stop_requested()) {
    util::Time t = now();
    if (second.due(t)) {
      second.advance(t);
      if (auto s = sampler.OnSecondTick(t)) samples.send(std::move(*s));
      continue;
    }
    if (minute.due(t)) {
      minute.advance(t);
      sampler.OnMinuteTick(t);
      continue;
    }
    util::Time deadline = std::min(second.next(), minute.next());
    if (!open) {
      detail::waitUntil(deadline, stop);
      continue;
    }
    util::RecvStatus st;
    auto ev = events.recv_until(deadline, &st);
    if (ev) {
      using Event = std::remove_cvref_t<decltype(**ev)>;
      if constexpr (std::derived_from<Event, QueryEventView>) {
        sampler.OnEvent(**ev);
      } else {
        sampler.OnEvent(QueryEventAdapter<Event>(**ev));
      }
    } else if (st == util::RecvStatus::Closed) {
      if (!dryRun) return;
      open = false;  // keep serving the ticks without polling a closed queue
    }
  }
}

}  // namespace zurid::metrics
