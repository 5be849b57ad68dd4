/*
 * Decides which query events get a full-text sample, by passing a set of flags through a chain of
 * filters. NewSampleChain fixes their order, which matters: eligibility drops events before
 * costlier checks, the limit filter judges the flags set before it, and the error filter runs
 * after the limit. The constructors turn settings into filters, or into placeholders that
 * NewFilterChain removes. The audit, probability and limit filters change their own state in Check
 * without a lock, so calls on one of them must not overlap.
 */
#include "metrics/sample_filter.h"

#include <re2/re2.h>

#include <chrono>

#include "log/log.h"

namespace zurid::metrics::filter {
namespace {

// Floors to whole seconds, so events within one second share a value that the filters can compare
// for equality.
uint32_t unixSeconds(util::Time t) {
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Converts whole seconds and the remainder separately; the factor 1e-9 relies on the remainder
// being counted in nanoseconds.
double seconds(util::Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) * 1e-9;
}

// The error texts users know from the patterns' original engine, for the errors they share.
const char* regexpErrorText(RE2::ErrorCode code) {
  // A code without a text here gives nullptr, and CompilePattern then falls back on RE2's own
  // message.
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "bad repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return nullptr;
  }
}

bool isPlaceholder(const FilterPtr& f) { return !f || dynamic_cast<const DummyFilter*>(f.get()) != nullptr; }

FilterPtr placeholder() { return std::make_shared<DummyFilter>(); }

}  // namespace

// AUDIT appears only when Important is set too, as IsAudit asks for both bits. For example, 0x12
// gives "[SAMPLE|RATELIMITED]".
std::string ResultString(Result r) {
  if (r == 0) return "[PASSTHROUGH]";
  std::string s = "[";
  auto add = [&](bool on, std::string_view name) {
    if (!on) return;
    if (s.size() > 1) s += '|';
    s += name;
  };
  add(IsDrop(r), "DROP");
  add(IsSample(r), "SAMPLE");
  add(IsImportant(r), "IMPORTANT");
  add(IsAudit(r), "AUDIT");
  add(IsRateLimited(r), "RATELIMITED");
  s += ']';
  return s;
}

FilterChain NewFilterChain(std::span<const FilterPtr> filters) {
  FilterChain c;
  for (const auto& f : filters) {
    if (!isPlaceholder(f)) c.filters.push_back(f);
  }
  return c;
}

util::Result<std::shared_ptr<const re2::RE2>> CompilePattern(const std::string& pattern) {
  RE2::Options opts;
  // The error goes back to the caller, so RE2 need not log it as well.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (re->ok()) return re;
  const char* what = regexpErrorText(re->error_code());
  if (!what) return util::Fail("error parsing regexp: " + re->error());
  // For a missing parenthesis the message quotes the whole pattern, otherwise the part RE2 points
  // at.
  std::string arg = re->error_code() == RE2::ErrorMissingParen ? pattern : re->error_arg();
  return util::Fail(std::string("error parsing regexp: ") + what + ": `" + arg + "`");
}

bool PatternMatches(const re2::RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

// ---- the filters ------------------------------------------------------------------------------

Result EligibleFilter::Check(util::Time, const Event& e, Result r) {
  const std::string_view a = e.Action();
  if (a != "execute" && a != "query") return r | Drop;
  // Asks TextIsEmpty rather than Text, which may have to build the text.
  if (e.IsCursorOp() || e.TextIsEmpty()) return r | Drop;
  for (const auto& t : e.Tags()) {
    if (t.Name == "hvopts" && t.Value == "sampleexplain") return r | Drop;
  }
  return r;
}

Result LongRunningFilter::Check(util::Time, const Event& e, Result r) {
  // The comparison is strict: a duration equal to the minimum does not count. Setting both flags
  // brings the sample under the limit filter's budget.
  if (seconds(e.Duration()) > minSeconds_) r |= Sample | Important;
  return r;
}

AuditFilter::AuditFilter(std::shared_ptr<const re2::RE2> pattern, Sketch sampled)
    : sampled_(std::move(sampled)), pattern_(std::move(pattern)) {}

Result AuditFilter::Check(util::Time now, const Event& e, Result r) {
  const uint64_t id = e.QueryID();
  // The pattern runs until an id first matches; from then on the id alone decides, whatever the
  // later texts. Ids that have not matched are tried again at each event.
  if (!audited_.contains(id)) {
    if (!PatternMatches(*pattern_, e.Text())) return r;
    audited_.insert(id);
  }
  r |= Important | Audit;
  const Ts t(unixSeconds(now));
  // A second event of the family in the same second gets RateLimited instead. That branch does not
  // clear a Sample flag set by an earlier filter.
  if (sampled_.Lookup(id) < t) {
    sampled_.Update(id, t);
    r |= Sample;
  } else {
    r |= RateLimited;
  }
  return r;
}

Result PatternFilter::Check(util::Time, const Event& e, Result r) {
  // The blacklist goes first, so a text matching both patterns is dropped. A null pattern means
  // that its rule is not applied.
  if (blacklist_ && PatternMatches(*blacklist_, e.Text())) return r | Drop;
  if (whitelist_ && !PatternMatches(*whitelist_, e.Text())) return r | Drop;
  return r;
}

Result DebugQueriesFilter::Check(util::Time, const Event& e, Result r) {
  if (ids_.contains(e.QueryID())) r |= Important | Sample;
  return r;
}

ProbabilityFilter::ProbabilityFilter(double sampleInterval, Sketch sketch, uint64_t seed)
    : sampleInterval_(sampleInterval), sketch_(std::move(sketch)), rng_(seed) {}

Result ProbabilityFilter::Check(util::Time now, const Event& e, Result r) {
  const uint32_t t = unixSeconds(now);
  const uint64_t id = e.QueryID();
  // The test for t != 0 keeps the initial zeros of lastId_ and lastSeen_ from passing for a
  // remembered family.
  if (id == lastId_ && lastSeen_ == t && t != 0) return r;
  const uint32_t last = sketch_.Lookup(id).Unix();
  lastId_ = id, lastSeen_ = last;
  if (last == t) return r;
  // With an interval of 360, a family last seen 90 seconds ago gets p = 0.25 and is picked when
  // the draw is at least 0.75. The draw lies in [0, 1), so p of 1 or more always passes.
  const double p = static_cast<double>(t - last) / sampleInterval_;
  if (p >= 1 - uniform_(rng_)) {
    // The budget is shared by all families and refilled when the second changes. Once it is spent,
    // the result gains neither Sample nor RateLimited.
    if (rateLimitTime_ != t) {
      rateLimitTime_ = t;
      rateLimitRemaining_ = kPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r |= Sample;
    }
  }
  // Stores the sighting whether or not it was sampled, so the next probability counts from this
  // second and not from the last sample.
  sketch_.Update(id, Ts(t));
  lastSeen_ = t;
  return r;
}

LimitFilter::LimitFilter(uint32_t max, Sketch sampled)
    : sampled_(std::move(sampled)), remaining_(max), auditedRemaining_(max), max_(max) {}

Result LimitFilter::Check(util::Time now, const Event& e, Result r) {
  // Samples without Important, such as those only the probability filter chose, pass without
  // touching the budgets.
  if (!IsSample(r) || !IsImportant(r)) return r;
  const bool audited = IsAudit(r);
  // A reference, so that the refill below is seen through it too.
  uint32_t& budget = audited ? auditedRemaining_ : remaining_;
  const uint32_t minute = unixSeconds(now) / 60;
  // A new minute refills both budgets, so the test for an empty one is needed only within the same
  // minute. Second 125, for example, falls in minute 2.
  if (minute != last_) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", e.QueryID(), e.Action());
    return static_cast<Result>((r & ~Sample) | RateLimited);
  }
  if (!audited) {
    // This sketch holds minute numbers, not seconds. A repeat in the same minute leaves before the
    // budget is charged: flags 0x06 become 0x14, with Important kept. Audited samples skip this
    // rule.
    if (sampled_.Lookup(e.QueryID()).Unix() == last_) return static_cast<Result>((r & ~Sample) | RateLimited);
    sampled_.Update(e.QueryID(), Ts(last_));
  }
  // Cannot wrap below zero as long as max_ is at least 1, which limit::New ensures.
  --budget;
  return r;
}

Result ErrorFilter::Check(util::Time, const Event& e, Result r) {
  // Being last in the chain, this can set Sample again after the limit filter cleared it;
  // RateLimited then stays set beside it.
  if (!e.Error().empty() || e.Warnings() != 0) r |= Sample | Important;
  return r;
}

// ---- constructors -----------------------------------------------------------------------------

namespace audit {
util::Result<FilterPtr> New(const std::string& pattern) {
  // An empty pattern compiles and matches every text, so a caller that wants no auditing must
  // leave this filter out.
  auto re = CompilePattern(pattern);
  if (!re) return util::Fail("Invalid audit pattern: " + re.error().msg);
  auto sketch = NewSketch(kSketchSize);
  if (!sketch) return util::Fail(sketch.error().msg);
  return std::make_shared<AuditFilter>(std::move(*re), std::move(*sketch));
}
}  // namespace audit

namespace pattern {
util::Result<FilterPtr> New(const std::string& whitelist, const std::string& blacklist) {
  std::shared_ptr<const re2::RE2> w, b;
  if (!whitelist.empty()) {
    auto re = CompilePattern(whitelist);
    if (!re) return util::Fail("Invalid whitelist pattern: " + re.error().msg);
    w = std::move(*re);
  }
  if (!blacklist.empty()) {
    auto re = CompilePattern(blacklist);
    if (!re) return util::Fail("Invalid blacklist pattern: " + re.error().msg);
    b = std::move(*re);
  }
  if (!w && !b) return placeholder();
  return std::make_shared<PatternFilter>(std::move(w), std::move(b));
}
}  // namespace pattern

namespace debug_queries {
FilterPtr New(const std::vector<std::pair<uint64_t, bool>>& ids) {
  std::unordered_set<uint64_t> keep;
  for (const auto& [id, on] : ids) {
    if (id != 0 && on) keep.insert(id);
  }
  if (keep.empty()) return placeholder();
  return std::make_shared<DebugQueriesFilter>(std::move(keep));
}
}  // namespace debug_queries

namespace probability {
util::Result<FilterPtr> New(double sampleInterval, int64_t slots, uint64_t seed) {
  // Written as a negated comparison so that a NaN interval also gives the placeholder.
  if (!(sampleInterval >= 1) || slots <= 0) return placeholder();
  auto sketch = NewSketch(slots);
  if (!sketch) return util::Fail(sketch.error().msg);
  // Joins two 32-bit draws into 64 bits; the second is widened before the shift, which would be
  // undefined on a 32-bit value.
  if (seed == 0) seed = std::random_device{}() | uint64_t(std::random_device{}()) << 32;
  return std::make_shared<ProbabilityFilter>(sampleInterval, std::move(*sketch), seed);
}
}  // namespace probability

namespace limit {
util::Result<FilterPtr> New(int64_t max) {
  if (max <= 0) return placeholder();
  auto sketch = NewSketch(max);
  if (!sketch) return util::Fail(sketch.error().msg);
  return std::make_shared<LimitFilter>(static_cast<uint32_t>(max), std::move(*sketch));
}
}  // namespace limit

util::Result<FilterChain> NewSampleChain(const ChainOptions& o, std::span<const FilterPtr> configured) {
  std::vector<FilterPtr> fs;
  fs.push_back(std::make_shared<EligibleFilter>());
  if (o.sampleMinFamilyTime > 0) fs.push_back(std::make_shared<LongRunningFilter>(o.sampleMinFamilyTime));
  // Copies pointers only, so state such as the audited ids carries over between chains given the
  // same filters, while the probability and limit filters start afresh.
  fs.insert(fs.end(), configured.begin(), configured.end());
  auto prob = probability::New(o.sampleInterval, o.maxSampleSlots, o.seed);
  if (!prob) return std::unexpected(prob.error());
  fs.push_back(std::move(*prob));
  auto lim = limit::New(SampleRateLimit);
  if (!lim) return std::unexpected(lim.error());
  fs.push_back(std::move(*lim));
  fs.push_back(std::make_shared<ErrorFilter>());
  return NewFilterChain(fs);
}

}  // namespace zurid::metrics::filter
