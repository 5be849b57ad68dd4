#pragma once
// Registration of new query digests with the API: once a second the task takes what the
// sample collector queued (at most the queue's capacity) and registers the whole batch with
// one request. A failed batch is logged and not retried.
#include <vector>

#include "delivery/api_client.h"
#include "delivery/queries.h"

namespace zurid::delivery {

inline constexpr std::string_view kSendDigestsTask = "sendDigestsToAPI";

// The registration task: runs until `inbound` is closed, then sends what it took, puts 1 into
// `quit` (when given) and returns; reports "OK" through `status` on every tick. obfuscation 2
// or more blanks every digest before sending. `period` is one second outside tests.
void SendDigestsToAPI(Client& apiClient, int obfuscation, DigestQueue& inbound, util::Chan<int>* quit,
                      const StatusFn& status, util::Duration period = std::chrono::seconds(1));

// Sends one batch (nothing for an empty one) and clears it.
void flushQueries(Client& apiClient, std::vector<Query>& queries);

}  // namespace zurid::delivery
