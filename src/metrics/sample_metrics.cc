#include "metrics/sample_metrics.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "log/log.h"
#include "util/text_forms.h"

namespace zurid::metrics {

namespace {

// Metric names: the aggregator and the service key everything on these texts.
constexpr std::string_view kQueryFamilyPrefix[4] = {"host.queries.q.", "host.queries.e.", "host.queries.p.",
                                                    "host.queries.c."};
constexpr std::string_view kTotalsName = "host.totals.queries";
constexpr std::string_view kDatabasePrefix = "host.dbs.";
constexpr std::string_view kUserPrefix = "host.users.";
constexpr std::string_view kCallerPrefix = "host.callers.";
constexpr std::string_view kVerbPrefix = "host.verbs.";
constexpr std::string_view kTagPrefix = "host.queries.tagged.";
constexpr std::string_view kTaggedTotalsName = "host.totals.queries.tagged";
constexpr std::string_view kAgentPrefix = "agents.";
constexpr std::string_view kAgentQueriesSuffix = ".queries.tput";

constexpr std::string_view kTput = ".tput";
constexpr std::string_view kTimeUs = ".time_us";
constexpr std::string_view kLatencyUs = ".latency_us";
constexpr std::string_view kWarningsTput = ".warnings.tput";
constexpr std::string_view kAffectedRowsTput = ".affected_rows.tput";
constexpr std::string_view kSlowTput = ".slow.tput";
constexpr std::string_view kErrorsTput = ".errors.tput";
constexpr std::string_view kErrorPrefix = ".errors.";

// A query carrying this tag asks for an explain sample: its statistics keep only the
// execution counters, and it does not create tag families.
constexpr std::string_view kExplainTagName = "hvopts";
constexpr std::string_view kExplainTagValue = "sampleexplain";

constexpr std::string_view kStatusOK = "OK";

// Latency counts added to their histograms at a time: enough to keep many memory reads in
// flight, few enough to stay in the first-level cache.
constexpr std::size_t kLatencyBatch = 256;

// Strips the port from a client origin: "[v6]:port" keeps what is inside the brackets,
// "host:port" what is before the first colon.
std::string_view callerHost(std::string_view origin) {
  if (!origin.empty() && origin[0] == '[') {
    auto end = origin.find(']');
    if (end != std::string_view::npos && end > 0) return origin.substr(1, end - 1);
    return origin;
  }
  return origin.substr(0, origin.find(':'));
}

}  // namespace

void FamilyStats::reset() {
  Count = 0;
  Duration = 0;
  Warnings = 0;
  AffectedRows = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  Errors.clear();
}

void addSpecimens(std::string_view name, FamilyStats& f, Sample& sample, uint64_t scale, bool latency) {
  // Every family has a name of its own and writes each suffix once: the points are new.
  auto put = [&](std::string_view suffix, double v) { sample.AddNew(name, suffix, v, kTypeCount); };
  // Products in 64-bit unsigned integers, then converted; the per-code error counts are
  // 32-bit in the wire vocabulary and so are their products.
  if (f.Count != 0) {
    put(kTput, static_cast<double>(f.Count * scale));
    // Whole microseconds, as the wire has them: the divisions truncate on purpose.
    const uint64_t timeUs = static_cast<uint64_t>(f.Duration) * scale / 1000;
    const int64_t meanOverUs = f.Duration / 1000;
    put(kTimeUs, static_cast<double>(timeUs));
    put(kLatencyUs, static_cast<double>(meanOverUs) / static_cast<double>(f.Count));
  }
  if (f.Warnings != 0) put(kWarningsTput, static_cast<double>(f.Warnings * scale));
  if (f.AffectedRows != 0) put(kAffectedRowsTput, static_cast<double>(f.AffectedRows * scale));
  if (f.SlowFlag != 0) put(kSlowTput, static_cast<double>(f.SlowFlag * scale));
  if (f.TotalErrors != 0) put(kErrorsTput, static_cast<double>(f.TotalErrors * scale));
  for (const ErrorStat& e : f.Errors) {
    std::string suffix;
    suffix.reserve(kErrorPrefix.size() + e.code.size() + kTput.size());
    suffix.append(kErrorPrefix).append(e.code).append(kTput);
    uint32_t v = e.count * static_cast<uint32_t>(scale);
    put(suffix, static_cast<double>(v));
  }
  if (latency) {
    f.Latency.ForEach([&](int b, uint32_t count) {
      put(LatencyBucketSuffix(b), static_cast<double>(uint64_t{count} * scale));
    });
    f.Latency.Reset();
  }
  f.reset();
}

MetricSampler::MetricSampler(uint64_t hostID, bool dryRun, SampleMetricsOptions opts, StatusReporter status)
    : hostID_(hostID), dryRun_(dryRun), opts_(std::move(opts)), status_(std::move(status)) {
  agentPointName_.append(kAgentPrefix).append(opts_.queryAgentMetricName).append(kAgentQueriesSuffix);
  latencyPeriodSeconds_ = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(opts_.latencyHistogramPeriod).count());
  touched_.reserve(16);
  if (opts_.latencyHistogram) pendingLatency_.reserve(kLatencyBatch);
}

FamilyStats* MetricSampler::lookupNamed(NamedSet& set, std::string_view raw) {
  if (set.hasLast && raw == set.lastRaw) return set.last;
  FamilyStats* f = nullptr;
  if (auto it = set.raw.find(raw); it != set.raw.end()) {
    f = it->second;
  } else {
    std::string key = ScrubMetricNameComponent(raw);
    f = key.empty() ? nullptr : &set.families.try_emplace(std::move(key)).first->second;
    set.raw.emplace(std::string(raw), f);
  }
  set.lastRaw.assign(raw);
  set.last = f;
  set.hasLast = true;
  return f;
}

FamilyStats* MetricSampler::lookupTag(std::string_view name, std::string_view value) {
  // Raw key: the name's length, the name, the value (unambiguous for any bytes).
  scratch_.clear();
  uint32_t n = static_cast<uint32_t>(name.size());
  scratch_.append(reinterpret_cast<const char*>(&n), sizeof n).append(name).append(value);
  if (auto it = tags_.raw.find(std::string_view(scratch_)); it != tags_.raw.end()) return it->second;
  FamilyStats* f = nullptr;
  std::string sn = ScrubMetricNameComponent(name);
  if (!sn.empty()) {
    std::string sv = ScrubMetricNameComponent(value);
    if (!sv.empty()) {
      // Scrubbed components hold no '.', so "name.value" identifies the pair; it is also
      // the tail of the family's metric name.
      sn.push_back('.');
      sn.append(sv);
      f = &tags_.families.try_emplace(std::move(sn)).first->second;
    }
  }
  tags_.raw.emplace(scratch_, f);
  return f;
}

void MetricSampler::addNamed(NamedSet& set, std::string_view raw) {
  if (raw.empty()) return;
  if (FamilyStats* f = lookupNamed(set, raw)) touched_.push_back(f);
}

void MetricSampler::addTags(const std::vector<pgsql::Tag>& tags) {
  bool any = false;
  for (const pgsql::Tag& t : tags) {
    FamilyStats* f = lookupTag(t.Name, t.Value);
    if (f == nullptr) continue;
    any = true;
    // Two tags of one statement can scrub to the same pair ("App=web", "app=web"); the
    // execution still counts once in that family.
    if (std::find(touched_.begin(), touched_.end(), f) == touched_.end()) touched_.push_back(f);
  }
  if (any) touched_.push_back(&taggedTotals_);
}

bool MetricSampler::collectFamilies(const pgsql::QueryEvent& e) {
  touched_.clear();
  touched_.push_back(&totals_);
  const auto action = static_cast<std::size_t>(e.Action());
  const uint64_t id = e.QueryID();
  if (lastQuery_.family == nullptr || lastQuery_.id != id || lastQuery_.action != action)
    lastQuery_ = {action, id, &queries_[action][id]};
  touched_.push_back(lastQuery_.family);
  if (!opts_.disableDbMetrics) addNamed(databases_, e.Database());
  if (!opts_.disableUserMetrics) addNamed(users_, e.User());
  if (!opts_.disableCallerMetrics) {
    std::string_view origin = e.Origin();
    if (!origin.empty()) addNamed(callers_, callerHost(origin));
  }
  addNamed(verbs_, e.Verb());

  const auto& tags = e.Tags();
  const bool explain = std::any_of(tags.begin(), tags.end(), [](const pgsql::Tag& t) {
    return t.Name == kExplainTagName && t.Value == kExplainTagValue;
  });
  if (!tags.empty() && !explain && !opts_.disableTagging) addTags(tags);
  return explain;
}

void MetricSampler::OnEvent(const pgsql::QueryEvent& e) {
  // A release of a prepared statement is counted whatever its duration.
  const bool counted =
      e.Action() == pgsql::QueryAction::Close || (e.Duration() > opts_.minimumDuration && !e.IsCursorOp());
  const int64_t duration = e.Duration().count();
  const int latencyBucket = counted && opts_.latencyHistogram ? LatencyBucket(duration) : -1;
  const bool explain = collectFamilies(e);
  ++eventCounter_;

  const uint64_t rows = e.AffectedRows();
  // touched_[1] is the event's query family.
  if (latencyBucket >= 0) {
    pendingLatency_.push_back({&touched_[1]->Latency, latencyBucket});
    if (pendingLatency_.size() == kLatencyBatch) foldLatency();
  }
  for (FamilyStats* f : touched_) {
    if (counted) {
      f->Count += 1;
      f->Duration += duration;
    }
    f->AffectedRows += rows;
  }
  // An explain sample keeps only the execution counters.
  if (explain) return;

  const uint64_t warnings = e.Warnings();
  const uint64_t slow = e.SlowQueryFlag() ? 1 : 0;
  errorCode_.clear();
  if (std::string_view err = e.Error(); !err.empty()) errorCode_ = ScrubMetricNameComponent(err);
  for (FamilyStats* f : touched_) {
    f->Warnings += warnings;
    f->SlowFlag += slow;
    if (errorCode_.empty()) continue;
    f->TotalErrors += 1;
    auto it = std::find_if(f->Errors.begin(), f->Errors.end(),
                           [&](const ErrorStat& s) { return s.code == errorCode_; });
    if (it != f->Errors.end())
      it->count += 1;
    else
      f->Errors.push_back(ErrorStat{errorCode_, 1});
  }
}

void MetricSampler::foldLatency() {
  // Two steps ahead: first the histogram (its band and the address of its counts), then, once
  // that has arrived, the count itself.
  constexpr std::size_t kAhead = 8;
  const std::size_t n = pendingLatency_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) __builtin_prefetch(pendingLatency_[i + 2 * kAhead].histogram, 1);
    if (i + kAhead < n) pendingLatency_[i + kAhead].histogram->Prefetch(pendingLatency_[i + kAhead].bucket);
    const PendingLatency& p = pendingLatency_[i];
    if (p.histogram->AddToBucket(p.bucket)) ++latencyPoints_;
  }
  pendingLatency_.clear();
}

std::optional<Sample> MetricSampler::OnSecondTick(util::Time t, bool last) {
  foldLatency();
  if (status_) status_(kSampleMetricsTaskName, kStatusOK, "");
  bool anyQueries = false;
  for (const auto& q : queries_) anyQueries = anyQueries || !q.empty();
  if (!anyQueries && !dryRun_) return std::nullopt;

  Sample sample(hostID_, Ts::FromTime(t));
  const uint64_t scale = opts_.subsamplingScalingFactor;
  std::string name;
  const bool latency =
      opts_.latencyHistogram &&
      (last || std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() %
                       latencyPeriodSeconds_ ==
                   0);
  // Room for the points at once: about as many as the last second's, and the period's buckets
  // when they leave (often many times the rest).
  sample.Points.reserve(lastPoints_ + (latency ? latencyPoints_ : 0) + 64);

  for (int set = 0; set < 4; ++set) {
    for (auto& [id, f] : queries_[set]) {
      name.clear();
      name.append(kQueryFamilyPrefix[set]);
      fmt::format_to(std::back_inserter(name), "{:016x}", id);
      addSpecimens(name, f, sample, scale, latency);
    }
  }
  // The totals are written (and reset) only in a second with a counted execution; otherwise
  // their other counters carry over to the next flush.
  if (totals_.Count > 0) addSpecimens(kTotalsName, totals_, sample, scale);
  auto flushNamed = [&](NamedSet& s, std::string_view prefix) {
    for (auto& [key, f] : s.families) {
      name.assign(prefix).append(key);
      addSpecimens(name, f, sample, scale);
    }
  };
  flushNamed(databases_, kDatabasePrefix);
  flushNamed(users_, kUserPrefix);
  flushNamed(verbs_, kVerbPrefix);
  flushNamed(callers_, kCallerPrefix);
  flushNamed(tags_, kTagPrefix);
  if (taggedTotals_.Count > 0) addSpecimens(kTaggedTotalsName, taggedTotals_, sample, scale);

  lastPoints_ = sample.GetNumMetrics() - (latency ? latencyPoints_ : 0);
  if (latency) latencyPoints_ = 0;
  if (sample.GetNumMetrics() == 0 && !dryRun_) return std::nullopt;
  sample.AddNew(agentPointName_, {}, static_cast<double>(eventCounter_), kTypeTotal);
  return sample;
}

void MetricSampler::sweep(NamedSet& set) {
  set.hasLast = false;  // its family may be one that goes
  // The raw shortcuts first, while the families they point to still exist.
  std::erase_if(set.raw, [](const auto& kv) { return kv.second == nullptr || kv.second->Count == 0; });
  std::erase_if(set.families, [](const auto& kv) { return kv.second.Count == 0; });
}

void MetricSampler::OnMinuteTick(util::Time t) {
  foldLatency();  // an idle family is one without latency counts waiting too
  if (log::Enabled(log::DEBUG)) log::Debugf("minute ticker {}", util::FormatTimeLong(t));
  lastQuery_.family = nullptr;  // it may be one that goes
  for (auto& q : queries_) std::erase_if(q, [](const auto& kv) { return kv.second.idle(); });
  sweep(verbs_);
  sweep(tags_);
  sweep(databases_);
  sweep(users_);
  sweep(callers_);
}

MetricSampler::Sizes MetricSampler::sizes() const {
  return Sizes{{queries_[0].size(), queries_[1].size(), queries_[2].size(), queries_[3].size()},
               databases_.families.size(),
               users_.families.size(),
               callers_.families.size(),
               verbs_.families.size(),
               tags_.families.size()};
}

SharedSampler::SharedSampler(uint64_t hostID, bool dryRun, SampleMetricsOptions opts, StatusReporter status,
                             EventFn passOn)
    : sampler_(hostID, dryRun, std::move(opts), std::move(status)),
      dryRun_(dryRun),
      passOn_(std::move(passOn)) {}

void SharedSampler::Put(pgsql::EventPtr e) {
  util::Lock lk(mu_);
  sampler_.OnEvent(*e);
  if (passOn_) passOn_(e);
}

void SharedSampler::Close() {
  {
    util::Lock lk(mu_);
    closed_ = true;
  }
  closing_.notify_all();
}

void SharedSampler::Run(util::Chan<Sample>& samples, const util::NowFn& now, std::stop_token stop) {
  using namespace std::chrono_literals;
  const util::Time t0 = now();
  util::Ticker second(1s, t0), minute(60s, t0);
  while (!stop.stop_requested()) {
    std::optional<Sample> sample;
    bool last = false;
    {
      util::Lock lk(mu_);
      const util::Time t = now();
      if (second.due(t)) {
        second.advance(t);
        sample = sampler_.OnSecondTick(t);
      } else if (minute.due(t)) {
        minute.advance(t);
        sampler_.OnMinuteTick(t);
      } else if (closed_ && !dryRun_) {
        // The last, partial second leaves too, stamped as the tick that would have come: a
        // capture file read in less than a second must not vanish.
        sample = sampler_.OnSecondTick(second.next(), true);
        last = true;
      } else {
        const util::Duration left = std::min(second.next(), minute.next()) - t;
        closing_.wait_for(lk.native(), stop, left,
                          [this]() ZURID_NO_ANALYSIS { return closed_ && !dryRun_; });
        continue;
      }
    }
    if (sample) samples.send(std::move(*sample));
    if (last) return;
  }
}

}  // namespace zurid::metrics
