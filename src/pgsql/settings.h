#pragma once
// Settings the decoder reads: fixed at start-up, shared read-only by every connection.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "digest/settings.h"
#include "util/deadline.h"

namespace zurid::pgsql {

class LoginEvents;

struct DecoderSettings {
  // Events whose response time is strictly above this are flagged slow.
  util::Duration slowQueryTime = std::chrono::seconds(1);
  // 0: no connection-id tag; 1: tag "CID" = backend pid; more: pid, origin and times.
  uint64_t tagWithConnIdLevel = 0;
  // Keep statement texts (needed by sampling and the query log).
  bool captureQueryFulltext = true;
  // Prepared statements kept per connection (the least recently used are forgotten); 0 = no limit.
  uint64_t maxPreparedStmts = 500;
  // A message longer than kStreamedMessageFrom is not held whole: its first this many bytes
  // are kept (enough for the digest and the longest text sampled) and the rest is skipped as
  // it arrives.
  uint32_t streamedPrefix = 64 << 10;
  // Where logins that did not succeed are reported; none: not reported.
  LoginEvents* loginEvents = nullptr;
  // How statements are digested; none: digest::DefaultSettings().
  std::shared_ptr<const digest::Settings> digest = nullptr;

  const digest::Settings& digestSettings() const { return digest ? *digest : digest::DefaultSettings(); }
};

// Body length from which a message is streamed rather than held.
inline constexpr uint32_t kStreamedMessageFrom = 256 << 10;
// The longest statement, value, copied data or row a server accepts (1 GiB); other messages
// stay under the framing's own limit.
inline constexpr uint32_t kMaxStreamedMessageLength = 0x40000000;

// The prefix a streamed message keeps: the digest reads up to its length limit and 63 bytes
// more; a sample keeps up to its length limit. Either limit negative or 0 (none) keeps the most.
inline uint32_t StreamedPrefixFor(int64_t digestLimit, int64_t sampleLimit) {
  if (digestLimit < 0 || sampleLimit <= 0) return kStreamedMessageFrom;
  const int64_t need = std::max<int64_t>(digestLimit + 64, sampleLimit);
  return static_cast<uint32_t>(std::min<int64_t>(need, kStreamedMessageFrom));
}

}  // namespace zurid::pgsql
