/*
 * Moves row batches from submitting threads to one background task that writes them to the store,
 * and counts bad input with throttled warnings. Submit redacts and queues; run merges batches
 * until a row count or deadline triggers a flush, and applies retention between flushes. Close
 * ends the queue and waits for the last flush.
 */
#include "collect/collector.h"

#include <utility>

#include "digest/redact.h"
#include "log/log.h"

namespace zurid::collect {

std::string_view InputKindName(InputKind k) {
  switch (k) {
    case InputKind::datagram:
      return "datagram";
    case InputKind::request:
      return "API request";
    case InputKind::record:
      return "sibling record";
  }
  return "input";
}

void BadInput::Count(InputKind k, std::string_view reason) {
  const auto i = static_cast<std::size_t>(k);
  const uint64_t n = ++total_[i];
  const util::Time now = now_();
  std::lock_guard lk(mu_);
  // Zero means this kind was never reported, so its first bad input logs at once. If five more
  // follow within the minute, the seventh, arriving later, logs 6 since the last report, 7 in all.
  if (loggedAt_[i] != 0 && now - lastLog_[i] < std::chrono::minutes(1)) return;
  log::Warn("bad ", InputKindName(k), ": ", reason, " (", n - loggedAt_[i], " since the last report, ", n,
            " in all)");
  lastLog_[i] = now;
  loggedAt_[i] = n;
}

Writer::Writer(Store& store, WriterOptions opts, util::NowFn now)
    : store_(store), opts_(std::move(opts)), now_(std::move(now)), task_([this] { run(); }) {}

Writer::~Writer() { Close(); }

void Writer::Submit(Batch b) {
  if (b.empty()) return;
  // Agents redact passwords before a text leaves them; older ones did not.
  for (auto& sample : b.samples) {
    if (auto r = digest::RedactPasswords(sample.text)) sample.text = std::move(*r);
  }
  // Must follow redaction and precede the move, which empties b.
  if (opts_.observe) opts_.observe(b);
  in_.send(std::move(b));
}

void Writer::Close() {
  in_.close();
  if (task_.joinable()) task_.join();
}

void Writer::flush(Batch& pending) {
  if (pending.empty()) return;
  const std::size_t n = pending.size();
  if (auto r = store_.Write(pending); !r) {
    failed_ += n;
    log::Warn("store: cannot write ", n, " rows: ", r.error().msg);
  } else {
    written_ += n;
  }
  // Cleared after a failed write too: those rows are counted and dropped, not retried.
  pending = Batch{};
}

void Writer::run() {
  Batch pending;
  auto nextFlush = util::SystemNow() + opts_.flushEvery;
  auto nextRetain = util::SystemNow();
  for (;;) {
    util::RecvStatus st;
    auto b = in_.recv_until(nextFlush, &st);
    if (b) pending.append(std::move(*b));
    if (st == util::RecvStatus::Closed) break;
    if (pending.size() >= opts_.flushRows || util::SystemNow() >= nextFlush) {
      flush(pending);
      nextFlush = util::SystemNow() + opts_.flushEvery;
    }
    if (util::SystemNow() >= nextRetain) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
      const auto cutoff = now - opts_.retention.count();
      // A clock at 100 with retention 3600 gives -3500, which the unsigned cast would turn into a
      // huge cutoff.
      if (cutoff > 0) {
        if (auto r = store_.Retain(static_cast<uint32_t>(cutoff)); !r)
          log::Warn("store: retention: ", r.error().msg);
      }
      nextRetain = util::SystemNow() + opts_.retainEvery;
    }
  }
  flush(pending);
}

}  // namespace zurid::collect
