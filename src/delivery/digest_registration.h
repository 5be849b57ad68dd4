#pragma once
// Registration of new query digests with the API: once a second the task takes what the
// sample collector queued (at most the queue's capacity) and registers the whole batch with
// one request. A batch the API did not accept is kept and sent again, with a back-off of 1, 2,
// 4 ... up to 60 seconds, until it is accepted; meanwhile the task takes nothing new, so the
// queue fills and the collector counts what no longer fits as discarded (digests_discarded)
// and offers it again when the family is next seen. Memory stays within two batches.
#include <vector>

#include "delivery/api_client.h"
#include "delivery/queries.h"

namespace zurid::delivery {

inline constexpr std::string_view kSendDigestsTask = "sendDigestsToAPI";

// The longest wait between two attempts at a batch the API refused, in periods.
inline constexpr int kMaxDigestBackoffPeriods = 60;

// The registration task: runs until `inbound` is closed, then sends what it took (one last
// attempt), puts 1 into `quit` (when given) and returns; reports "OK" through `status` on every
// tick. obfuscation 2 or more blanks every digest before sending. `period` is one second outside
// tests.
void SendDigestsToAPI(Client& apiClient, int obfuscation, DigestQueue& inbound, util::Chan<int>* quit,
                      const StatusFn& status, util::Duration period = std::chrono::seconds(1));

// Sends one batch (nothing for an empty one). Clears it once the API accepted it, or refused it
// for good (a 4xx answer other than 401, 403, 408 and 429: the same request would be refused
// again); otherwise keeps it for another attempt and returns false.
bool flushQueries(Client& apiClient, std::vector<Query>& queries);

}  // namespace zurid::delivery
