#include "delivery/digest_registration.h"

#include <thread>

#include "log/log.h"

namespace zurid::delivery {

void flushQueries(Client& apiClient, std::vector<Query>& queries) {
  if (queries.empty()) return;
  std::vector<Query> batch = queries;
  if (log::Enabled(log::DEBUG)) {
    for (const auto& q : batch) log::Debugf("-> QueryAPI: {:x}", q.Id);
  }
  auto r = apiClient.Queries.BulkCreate(batch);
  if (!r.ok()) {
    log::Warnln("error sending queries to the API:", *r.error);
  } else {
    log::Debugf("Sent {} Digests to the API without error", batch.size());
  }
  queries.clear();
}

void SendDigestsToAPI(Client& apiClient, int obfuscation, DigestQueue& inbound, util::Chan<int>* quit,
                      const StatusFn& status, util::Duration period) {
  util::Ticker ticker(period, util::SystemNow());
  const size_t limit = inbound.capacity();
  std::vector<Query> batch;
  batch.reserve(limit);
  for (;;) {
    // A close ends the wait: what is queued goes out at once instead of at the next tick.
    (void)inbound.wait_closed_until(ticker.next());
    ticker.advance(util::SystemNow());
    status(kSendDigestsTask, kTaskOK, "");

    bool closed = false;
    while (batch.size() < limit) {
      auto q = inbound.try_recv();
      if (!q) {
        closed = inbound.closed() && inbound.size() == 0;
        break;
      }
      if (obfuscation >= 2) q->Digest.clear();
      batch.push_back(std::move(*q));
    }
    flushQueries(apiClient, batch);
    if (closed) {
      if (quit) quit->try_send(1);
      return;
    }
  }
}

}  // namespace zurid::delivery
