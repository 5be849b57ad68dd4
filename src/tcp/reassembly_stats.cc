/*
 * Keeps the process-wide reassembly counters in one function-local static, created on first use,
 * and copies them into a plain struct for readers.
 */
#include "tcp/reassembly_stats.h"

namespace zurid::tcp {

namespace detail {
AtomicReassemblyStats& reassemblyStats() {
  static AtomicReassemblyStats s;
  return s;
}
}  // namespace detail

ReassemblyStats ReadReassemblyStats() {
  auto& s = detail::reassemblyStats();
  // Relaxed order is enough: the values are only copied out, and no other data is read on the
  // strength of them.
  constexpr auto r = std::memory_order_relaxed;
  ReassemblyStats out;
  out.overlapConflicts = s.overlapConflicts.load(r);
  out.retransmissions = s.retransmissions.load(r);
  out.reorderWaits = s.reorderWaits.load(r);
  out.reorderGiveUps = s.reorderGiveUps.load(r);
  out.lengthLimitDrops = s.lengthLimitDrops.load(r);
  out.budgetSheds = s.budgetSheds.load(r);
  out.shedBytes = s.shedBytes.load(r);
  out.bufferedBytes = s.bufferedBytes.load(r);
  return out;
}

}  // namespace zurid::tcp
