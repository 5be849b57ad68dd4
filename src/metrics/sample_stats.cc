/*
 * Takes each query event down two independent paths. The first registers the event's query id: a
 * family not currently remembered has its digest handed to a queue and, once accepted, is kept in
 * a bounded least-recently-seen set and optionally written to the query log. The second runs the
 * event through a filter chain and, when the verdict asks for it, builds a redacted, possibly
 * shortened sample and offers it to a channel. Outcomes on both paths are reported as states.
 */
#include "metrics/sample_stats.h"

#include <chrono>

#include "digest/redact.h"
#include "log/log.h"

namespace zurid::metrics {

// Without a sample channel no chain is built, so filter settings are not checked. The chain is
// made before opts is moved into the collector, because it reads opts.chain and opts.configured.
util::Result<std::unique_ptr<SampleCollector>> SampleCollector::New(SampleStatsOptions opts,
                                                                    DigestHandOff queueDigest,
                                                                    util::Chan<QuerySample>* samples,
                                                                    util::Chan<SampleState>& states,
                                                                    util::NowFn now) {
  // Accepts 1 to 4294967294.
  if (opts.maxQuerySlots < 1 || opts.maxQuerySlots > int64_t(UINT32_MAX) - 1) {
    return util::Fail("max-query-slots out of range");
  }
  filter::FilterChain chain;
  if (samples) {
    auto c = filter::NewSampleChain(opts.chain, opts.configured);
    if (!c) return std::unexpected(c.error());
    chain = std::move(*c);
  }
  return std::unique_ptr<SampleCollector>(new SampleCollector(
      std::move(opts), std::move(queueDigest), samples, states, std::move(now), std::move(chain)));
}

// The slot count comes from the member opts_, as the parameter has been moved from by then; opts_
// must stay declared before slots_, and slots_ before remembered_.
SampleCollector::SampleCollector(SampleStatsOptions opts, DigestHandOff queueDigest,
                                 util::Chan<QuerySample>* samples, util::Chan<SampleState>& states,
                                 util::NowFn now, filter::FilterChain chain)
    : opts_(std::move(opts)),
      queueDigest_(std::move(queueDigest)),
      samples_(samples),
      states_(states),
      now_(std::move(now)),
      chain_(std::move(chain)),
      slots_(opts_.maxQuerySlots),
      remembered_(util::Lru::New(slots_)) {}

// Counts the sketches of probability and limit filters; other filters add nothing.
std::size_t SampleCollector::sketchBytes() const {
  std::size_t n = 0;
  for (const auto& f : chain_.filters) {
    if (auto* p = dynamic_cast<const filter::ProbabilityFilter*>(f.get())) n += p->sketch().MemoryBytes();
    if (auto* l = dynamic_cast<const filter::LimitFilter*>(f.get())) n += l->sketch().MemoryBytes();
  }
  return n;
}

// An event with an empty digest is not registered but can still be sampled.
void SampleCollector::OnEvent(const SampleEvent& e) {
  if (!e.Digest().empty()) registerFamily(e);
  if (samples_) sample(e);
}

void SampleCollector::registerFamily(const SampleEvent& e) {
  const uint64_t id = e.QueryID();
  // The family registered or refreshed last is already the most recently seen: repeats of one
  // statement, which come in runs, cost a comparison.
  if (lastRemembered_ == id) return;
  if (remembered_.Exists(id)) {
    remembered_.Push(id);  // refresh: most recently seen
    lastRemembered_ = id;
    return;
  }
  // The hand-off comes before the push, so a refused digest leaves the id unknown.
  const bool queued = queueDigest_ && queueDigest_(id, e.Digest());
  report(queued ? kStateDigestSent : kStateDigestDiscarded);
  if (!queued) return;  // offered again the next time the family is seen
  // A new id is logged also when it pushes the least recently seen one out: the log lists every
  // family as it is first seen, not only the first max-query-slots of them.
  const auto [evicted, status] = remembered_.Push(id);
  (void)evicted;
  lastRemembered_ = id;
  if (status != util::PushPresent && opts_.queryLog) {
    const auto redacted = digest::RedactPasswords(e.Text());
    // A failed write is not retried while the id stays remembered.
    if (auto r = opts_.queryLog->WriteRow(e.Timestamp(), id, e.Digest(), redacted ? *redacted : e.Text());
        !r) {
      log::Debugf("Couldn't log query {}", r.error().msg);
    }
  }
}

void SampleCollector::sample(const SampleEvent& e) {
  // One verdict can report several states; only a drop ends the work here.
  const filter::Result r = chain_.Check(now_(), e);
  if (filter::IsImportant(r)) report(kStateImportant);
  if (filter::IsAudit(r)) report(kStateAudit);
  if (filter::IsRateLimited(r)) report(kStateRateLimited);
  if (filter::IsDrop(r)) {
    report(kStateDropped);
    return;
  }
  if (!filter::IsSample(r)) return;

  std::string_view text = e.Text();
  if (text.empty()) return;
  // Passwords go before truncation, which could otherwise leave the start of one behind.
  const auto redacted = digest::RedactPasswords(text);
  // From here text may point into redacted, which must outlive its last use.
  if (redacted) text = *redacted;
  const uint64_t id = e.QueryID();
  bool truncated = false;
  if (!filter::IsImportant(r)) {
    // With a limit of 1000, 1000 bytes pass whole and 1500 are cut to 1000; zero or less means no
    // limit.
    if (opts_.maxSampleLength > 0 && text.size() > static_cast<uint64_t>(opts_.maxSampleLength)) {
      log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id, e.Action());
      text = text.substr(0, static_cast<std::size_t>(opts_.maxSampleLength));
      truncated = true;
    }
  } else if (opts_.maxImportantSampleLength > 0 &&
             text.size() > static_cast<uint64_t>(opts_.maxImportantSampleLength)) {
    log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", id, e.Action());
    text = text.substr(0, static_cast<std::size_t>(opts_.maxImportantSampleLength));
    truncated = true;
  }
  if (!truncated) log::Debugf("capturing sample for {:016x}/{}", id, e.Action());

  const util::Duration d = e.Duration();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  QuerySample s;
  s.Query = id;
  s.Database = e.Database();
  s.User = e.User();
  s.Origin = e.Origin();
  s.Host = opts_.hostID;
  s.Ts = static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
  // Seconds with a fraction: 2.5 s gives 2 + 500000000 * 1e-9.
  s.Latency = static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) * 1e-9;
  s.Text = text;
  s.Truncated = truncated;
  s.SampleError = e.Error();
  s.SampleWarnings = e.Warnings();
  s.ConnectionId = e.ConnectionId();
  // A sample the channel does not take is lost, not retried.
  if (samples_->try_send(std::move(s))) {
    report(kStateSampleSent);
  } else {
    log::Debugf("unable to send sample for {:016x}/{}", id, e.Action());
    report(kStateSampleSendFailed);
  }
}

}  // namespace zurid::metrics
