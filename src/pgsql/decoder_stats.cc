/*
 * Keeps one process-wide set of counters, created on first use; a snapshot loads each separately,
 * so its numbers may mix moments.
 */
#include "pgsql/decoder_stats.h"

namespace zurid::pgsql {

namespace detail {
AtomicDecoderStats& decoderStats() {
  static AtomicDecoderStats s;
  return s;
}
}  // namespace detail

DecoderStats ReadDecoderStats() {
  auto& s = detail::decoderStats();
  constexpr auto r = std::memory_order_relaxed;
  return DecoderStats{s.preparedEvictions.load(r), s.pendingCapHits.load(r), s.streamedMessages.load(r)};
}

}  // namespace zurid::pgsql
