#pragma once
// Process-wide counts of what the decoders had to cap, evict or cut short. Every connection
// adds to them; the self-metrics read them.
#include <atomic>
#include <cstdint>

namespace zurid::pgsql {

struct DecoderStats {
  uint64_t preparedEvictions = 0;  // statements forgotten at max-prep-stmts (least recently used first)
  uint64_t pendingCapHits = 0;     // connections or commands given up at the pending-command bound
  uint64_t streamedMessages = 0;   // messages too large to hold, read through keeping their first bytes
};

DecoderStats ReadDecoderStats();

namespace detail {
struct AtomicDecoderStats {
  std::atomic<uint64_t> preparedEvictions{0}, pendingCapHits{0}, streamedMessages{0};
};
AtomicDecoderStats& decoderStats();
inline void bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace zurid::pgsql
