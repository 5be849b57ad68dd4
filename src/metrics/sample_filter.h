#pragma once
// The sample filter chain: for every query event, a row of filters decides whether to take a
// full-text sample of it. Each filter sees the event and the verdict so far and may add
// flags; the chain stops at the first Drop. Deterministic rules (eligibility, patterns,
// errors, debug ids) mix with a per-family probability and two per-minute budgets, whose
// memory of families lives in fixed-size last-seen sketches.
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "digest/sql_digest.h"
#include "metrics/sketch.h"
#include "util/deadline.h"
#include "util/error.h"

namespace re2 {
class RE2;
}

namespace zurid::metrics::filter {

// The verdict: a set of flags.
using Result = uint8_t;
inline constexpr Result Drop = 0x01;
inline constexpr Result Sample = 0x02;
inline constexpr Result Important = 0x04;
inline constexpr Result Audit = 0x08;  // set together with Important
inline constexpr Result RateLimited = 0x10;

inline constexpr bool IsDrop(Result r) { return (r & Drop) != 0; }
inline constexpr bool IsSample(Result r) { return (r & Sample) != 0; }
inline constexpr bool IsImportant(Result r) { return (r & Important) != 0; }
inline constexpr bool IsAudit(Result r) { return (r & (Important | Audit)) == (Important | Audit); }
inline constexpr bool IsRateLimited(Result r) { return (r & RateLimited) != 0; }

// "[PASSTHROUGH]" for no flag, else the names of the flags set, e.g. "[SAMPLE|IMPORTANT|AUDIT]".
std::string ResultString(Result r);

// What a filter may ask of a query event.
class Event {
 public:
  virtual ~Event() = default;
  // The wire text of the action: "query", "execute", "prepare" or "close".
  virtual std::string_view Action() const = 0;
  virtual std::string_view Database() const = 0;
  virtual util::Duration Duration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual std::span<const digest::Tag> Tags() const = 0;
  // May build the text (a late text of a prepared-statement execution): ask only when needed.
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual util::Time Timestamp() const = 0;
  virtual uint32_t Warnings() const = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(util::Time now, const Event& e, Result r) = 0;
};
using FilterPtr = std::shared_ptr<Filter>;

// Stands in for a filter that its settings disable; chains leave it out.
class DummyFilter final : public Filter {
 public:
  Result Check(util::Time, const Event&, Result r) override { return r; }
};

class FilterChain {
 public:
  // Runs from 0 through each filter; stops at the first result with Drop.
  Result Check(util::Time now, const Event& e) const {
    Result r = 0;
    for (const auto& f : filters) {
      r = f->Check(now, e, r);
      if (IsDrop(r)) break;
    }
    return r;
  }
  std::vector<FilterPtr> filters;
};

// Keeps the filters in order, leaving out placeholders and empty entries.
FilterChain NewFilterChain(std::span<const FilterPtr> filters);

// Compiles a pattern from configuration for matching against statement texts (linear time
// whatever the text). The error reads like "error parsing regexp: missing closing ): `(`".
util::Result<std::shared_ptr<const re2::RE2>> CompilePattern(const std::string& pattern);
// Whether the pattern matches anywhere in the text.
bool PatternMatches(const re2::RE2& re, std::string_view text);

// Drops what cannot be sampled: anything but a query or an execution, cursor operations,
// events without text, and EXPLAIN runs the agent itself asked for (tag hvopts=sampleexplain).
class EligibleFilter final : public Filter {
 public:
  Result Check(util::Time now, const Event& e, Result r) override;
};

// Samples, as important, executions that took longer than the minimum.
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double minSeconds) : minSeconds_(minSeconds) {}
  Result Check(util::Time now, const Event& e, Result r) override;

 private:
  double minSeconds_;
};

// Marks texts matching the audit pattern as audited and important, and samples each audited
// family at most once a second (the first sighting at once).
class AuditFilter final : public Filter {
 public:
  AuditFilter(std::shared_ptr<const re2::RE2> pattern, Sketch sampled);
  Result Check(util::Time now, const Event& e, Result r) override;
  std::size_t auditedCount() const { return audited_.size(); }

 private:
  Sketch sampled_;
  std::unordered_set<uint64_t> audited_;  // ids known to match, for the life of the filter
  std::shared_ptr<const re2::RE2> pattern_;
};

// Drops texts that match the blacklist, or fail to match the whitelist.
class PatternFilter final : public Filter {
 public:
  PatternFilter(std::shared_ptr<const re2::RE2> whitelist, std::shared_ptr<const re2::RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  Result Check(util::Time now, const Event& e, Result r) override;

 private:
  std::shared_ptr<const re2::RE2> whitelist_, blacklist_;
};

// Samples, as important, every execution of the listed query ids.
class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(util::Time now, const Event& e, Result r) override;

 private:
  std::unordered_set<uint64_t> ids_;
};

// Samples a family with probability (seconds since it was last seen) / sampleInterval, so about
// once per interval, and at once after a silence of an interval or more; at most 5 such
// samples per second in all.
class ProbabilityFilter final : public Filter {
 public:
  static constexpr uint32_t kPerSecond = 5;
  ProbabilityFilter(double sampleInterval, Sketch sketch, uint64_t seed);
  Result Check(util::Time now, const Event& e, Result r) override;
  const Sketch& sketch() const { return sketch_; }

 private:
  double sampleInterval_;
  Sketch sketch_;
  // The family looked up or stored last and the second the sketch holds for it: a family's
  // executions come in runs, and within a second each after the first is passed by. Any store
  // into the sketch replaces it, so it is always what a lookup would say.
  uint64_t lastId_ = 0;
  uint32_t lastSeen_ = 0;
  uint32_t rateLimitTime_ = 0, rateLimitRemaining_ = 0;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

// Budgets important samples per clock minute: `max` ordinary and `max` audited ones, and one
// ordinary important sample per family and minute.
class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t max, Sketch sampled);
  Result Check(util::Time now, const Event& e, Result r) override;
  const Sketch& sketch() const { return sampled_; }

 private:
  Sketch sampled_;
  uint32_t last_ = 0, remaining_, auditedRemaining_, max_;
};

// Samples, as important, executions that failed or warned.
class ErrorFilter final : public Filter {
 public:
  Result Check(util::Time now, const Event& e, Result r) override;
};

// Constructors. Each returns the placeholder when its settings disable the filter.
namespace audit {
inline constexpr int kSketchSize = 128;
// Fails with "Invalid audit pattern: " and the compile error.
util::Result<FilterPtr> New(const std::string& pattern);
}  // namespace audit
namespace pattern {
// Fails with "Invalid whitelist pattern: " or "Invalid blacklist pattern: " and the compile
// error; with neither pattern set, the placeholder.
util::Result<FilterPtr> New(const std::string& whitelist, const std::string& blacklist);
}  // namespace pattern
namespace debug_queries {
// Keeps the non-zero ids marked true; none left gives the placeholder.
FilterPtr New(const std::vector<std::pair<uint64_t, bool>>& ids);
}  // namespace debug_queries
namespace probability {
// The placeholder when sampleInterval < 1 or slots <= 0; an error when the sketch cannot be
// made for that many slots. seed 0 draws a random seed.
util::Result<FilterPtr> New(double sampleInterval, int64_t slots, uint64_t seed = 0);
}  // namespace probability
namespace limit {
// The placeholder for a budget of 0 or less.
util::Result<FilterPtr> New(int64_t max);
}  // namespace limit

// The fixed budget of important (and of audited) samples per clock minute.
inline constexpr int64_t SampleRateLimit = 120;

// Settings of the collector's chain.
struct ChainOptions {
  double sampleMinFamilyTime = 1.0;  // sample-min-family-time; 0 or less leaves the filter out
  double sampleInterval = 360;       // sample-interval
  int64_t maxSampleSlots = 7500;     // max-sample-slots
  uint64_t seed = 0;                 // of the probability filter; 0 draws one
};

// The collector's chain: eligible, long-running, the configured filters (audit, pattern,
// debug ids, built once per process), probability, limit, error.
util::Result<FilterChain> NewSampleChain(const ChainOptions& o, std::span<const FilterPtr> configured);

// The wire text of an event's action: the action itself when it is a text, else the ActionText
// overload of its type (found by argument-dependent lookup).
template <class A>
std::string_view eventActionText(const A& a) {
  if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    return a;
  } else {
    return ActionText(a);
  }
}

}  // namespace zurid::metrics::filter
