#pragma once
// Process-wide counts of what reassembly had to drop, trim or hold back, and the payload it
// buffers. Every connection adds to them; the self-metrics read them.
#include <atomic>
#include <cstdint>

namespace zurid::tcp {

// Sequence numbers compared as serial numbers (RFC 1982): a is before b when b lies less than
// 2^31 ahead of it, so the order survives the wrap at 2^32.
inline bool seqBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool seqAfter(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

struct ReassemblyStats {
  uint64_t overlapConflicts = 0;  // retransmitted bytes that differed from the copy held (held copy kept)
  uint64_t retransmissions = 0;   // segments dropped because all their bytes were seen before
  uint64_t reorderWaits = 0;      // segments held back until the missing bytes before them came
  uint64_t reorderGiveUps = 0;    // waits that ended without the missing bytes
  uint64_t lengthLimitDrops = 0;  // turns whose payload was dropped at the stream length limit
  uint64_t budgetSheds = 0;       // buffers dropped because the process-wide byte budget was reached
  uint64_t shedBytes = 0;         // payload bytes those buffers held
  int64_t bufferedBytes = 0;      // payload held by all connections now
};

// A snapshot of the counters (each read atomically; the set is not one instant).
ReassemblyStats ReadReassemblyStats();

namespace detail {
struct AtomicReassemblyStats {
  std::atomic<uint64_t> overlapConflicts{0}, retransmissions{0}, reorderWaits{0}, reorderGiveUps{0},
      lengthLimitDrops{0}, budgetSheds{0}, shedBytes{0};
  std::atomic<int64_t> bufferedBytes{0};
};
AtomicReassemblyStats& reassemblyStats();
}  // namespace detail

}  // namespace zurid::tcp
