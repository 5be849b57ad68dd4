#pragma once
// The sample collector: it sees every query event once the metric sampler has counted it, on
// the sampler's thread. For every query event it registers new query families (a non-blocking
// hand-off to digest registration, remembered in a bounded LRU set of ids), writes newly seen
// families to the query log, runs the sample filter chain, and hands chosen, truncated
// full-text samples to the sibling link. Every decision is reported as a sample state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/query_log.h"
#include "metrics/query_sample.h"
#include "metrics/sample_filter.h"
#include "util/chan.h"
#include "util/deadline.h"
#include "util/lru.h"

namespace zurid::metrics {

inline constexpr std::string_view kSampleStatsTaskName = "sampleStats";

// What the collector reads of an event beyond what the filters read.
class SampleEvent : public filter::Event {
 public:
  virtual std::string_view Digest() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string ConnectionId() const = 0;
};

template <class E>
class SampleEventAdapter final : public SampleEvent {
 public:
  explicit SampleEventAdapter(const E& e) : e_(e) {}
  std::string_view Action() const override { return filter::eventActionText(e_.Action()); }
  std::string_view Database() const override { return e_.Database(); }
  util::Duration Duration() const override { return e_.Duration(); }
  std::string_view Error() const override { return e_.Error(); }
  bool IsCursorOp() const override { return e_.IsCursorOp(); }
  std::string_view Origin() const override { return e_.Origin(); }
  uint64_t QueryID() const override { return e_.QueryID(); }
  std::span<const digest::Tag> Tags() const override { return e_.Tags(); }
  std::string_view Text() const override { return e_.Text(); }
  bool TextIsEmpty() const override { return e_.TextIsEmpty(); }
  util::Time Timestamp() const override { return e_.Timestamp(); }
  uint32_t Warnings() const override { return e_.Warnings(); }
  std::string_view Digest() const override { return e_.Digest(); }
  std::string_view User() const override { return e_.User(); }
  std::string ConnectionId() const override { return e_.ConnectionId(); }

 private:
  const E& e_;
};

// Hands a new family (query id, digest) to digest registration without waiting; false when
// its queue was full. The run sequence binds it to the registration queue.
using DigestHandOff = std::function<bool(uint64_t id, std::string_view digest)>;

struct SampleStatsOptions {
  uint64_t hostID = 0;                       // host-id
  bool dryRun = false;                       // dry-run: accepted, changes nothing here
  int64_t maxQuerySlots = 5000;              // max-query-slots
  int64_t maxSampleLength = 4096;            // max-sample-length; 0 = no limit
  int64_t maxImportantSampleLength = 16384;  // max-important-sample-length; 0 = no limit
  filter::ChainOptions chain;
  std::vector<filter::FilterPtr> configured;  // the process-wide filters from the options
  QueryLog* queryLog = nullptr;               // absent when not configured or not opened
};

class SampleCollector {
 public:
  // samples is absent when sampling is disabled. Fails when a filter's memory cannot be made
  // for the configured sizes.
  static util::Result<std::unique_ptr<SampleCollector>> New(SampleStatsOptions opts,
                                                            DigestHandOff queueDigest,
                                                            util::Chan<QuerySample>* samples,
                                                            util::Chan<SampleState>& states,
                                                            util::NowFn now = util::SystemNow);

  void OnEvent(const SampleEvent& e);

  // Fixed memory of the remembered ids and the filters' sketches, for the benchmark.
  std::size_t rememberedCapacity() const { return static_cast<std::size_t>(slots_); }
  std::size_t sketchBytes() const;

 private:
  SampleCollector(SampleStatsOptions opts, DigestHandOff queueDigest, util::Chan<QuerySample>* samples,
                  util::Chan<SampleState>& states, util::NowFn now, filter::FilterChain chain);
  void registerFamily(const SampleEvent& e);
  void sample(const SampleEvent& e);
  void report(SampleState s) { states_.send(s); }

  SampleStatsOptions opts_;
  DigestHandOff queueDigest_;
  util::Chan<QuerySample>* samples_;
  util::Chan<SampleState>& states_;
  util::NowFn now_;
  filter::FilterChain chain_;
  int64_t slots_;
  util::Lru remembered_;
  std::optional<uint64_t> lastRemembered_;  // the id pushed to the front of remembered_ last
};

// Runs the collector over one event: P is a pointer-like handle to an event with the decoder's
// accessors.
template <class P>
void CollectEvent(SampleCollector& c, const P& p) {
  const auto& e = *p;
  if constexpr (requires { e.IsBlacklisted(); }) {
    if (e.IsBlacklisted()) return;
  }
  c.OnEvent(SampleEventAdapter<std::remove_cvref_t<decltype(e)>>(e));
}

// The collector as a task of its own: reads events until the queue is closed and drained, then
// sends 1 on quit (when given).
template <class P>
void RunSampleStats(util::Chan<P>& inbound, SampleCollector& c, util::Chan<int>* quit = nullptr) {
  std::vector<P> batch;
  while (util::RecvBatch(inbound, batch) == util::RecvStatus::Value) {
    for (const P& p : batch) CollectEvent(c, p);
    batch.clear();
  }
  if (quit) quit->send(1);
}

}  // namespace zurid::metrics
