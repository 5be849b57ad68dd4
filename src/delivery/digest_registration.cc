#include "delivery/digest_registration.h"

#include <algorithm>
#include <thread>

#include "log/log.h"

namespace zurid::delivery {
namespace {

// A refusal that no later attempt can turn into an acceptance: the request itself is wrong.
bool refusedForGood(const ApiResult& r) {
  if (!r.response) return false;
  const int code = r.response->StatusCode;
  return code >= 400 && code < 500 && code != 401 && code != 403 && code != 408 && code != 429;
}

}  // namespace

bool flushQueries(Client& apiClient, std::vector<Query>& queries) {
  if (queries.empty()) return true;
  if (log::Enabled(log::DEBUG)) {
    for (const auto& q : queries) log::Debugf("-> QueryAPI: {:x}", q.Id);
  }
  auto r = apiClient.Queries.BulkCreate(queries);
  if (r.error) {
    log::Warnln("error sending queries to the API:", *r.error);
    if (!refusedForGood(r)) return false;
    log::Warnf("dropping {} digests the API refused", queries.size());
  } else {
    log::Debugf("Sent {} Digests to the API without error", queries.size());
  }
  queries.clear();
  return true;
}

void SendDigestsToAPI(Client& apiClient, int obfuscation, DigestQueue& inbound, util::Chan<int>* quit,
                      const StatusFn& status, util::Duration period) {
  util::Ticker ticker(period, util::SystemNow());
  const size_t limit = inbound.capacity();
  std::vector<Query> batch;
  batch.reserve(limit);
  int backoff = 0;  // periods between attempts at a refused batch
  int waited = 0;
  int failures = 0;
  for (;;) {
    // A close ends the wait: what is queued goes out at once instead of at the next tick.
    (void)inbound.wait_closed_until(ticker.next());
    ticker.advance(util::SystemNow());
    status(kSendDigestsTask, kTaskOK, "");

    // Once the queue is closed (shutdown), everything is tried once more at once.
    const bool closing = inbound.closed();
    if (!batch.empty() && !closing && ++waited < backoff) continue;
    if (batch.empty()) {
      while (batch.size() < limit) {
        auto q = inbound.try_recv();
        if (!q) break;
        if (obfuscation >= 2) q->Digest.clear();
        batch.push_back(std::move(*q));
      }
    }
    const size_t n = batch.size();
    const bool sent = flushQueries(apiClient, batch);
    if (sent) {
      if (failures > 0 && n > 0) log::Printf("registered {} digests after {} failed attempts", n, failures);
      failures = 0;
      backoff = 0;
    } else {
      ++failures;
      backoff = std::min(backoff == 0 ? 1 : backoff * 2, kMaxDigestBackoffPeriods);
    }
    waited = 0;
    if (closing && (!sent || inbound.size() == 0)) {
      if (!sent) log::Warnf("{} digests not registered at shutdown", batch.size() + inbound.size());
      if (quit) quit->try_send(1);
      return;
    }
  }
}

}  // namespace zurid::delivery
