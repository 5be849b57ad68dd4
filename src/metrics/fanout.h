#pragma once
// Handing a batch of events on to the next consumer in one piece: one queue operation (and at
// most one wake-up) per batch instead of one per event. Without blocking, a batch that finds
// the next queue full is missed by that consumer only (each of its events is logged at debug
// level, as before); with blocking, the slower consumer holds back the one before it.
#include <cstddef>
#include <deque>

#include "util/chan.h"

namespace zurid::metrics {

namespace detail {
// Logged (at debug level) for every event a full output misses.
void logFanoutDrop();
}  // namespace detail

template <class T>
using Batch = std::deque<T>;

// Hands `batch` on whole and leaves it empty for the next one.
template <class T>
void PassOn(util::Chan<Batch<T>>& out, Batch<T>& batch, bool block) {
  if (batch.empty()) return;
  const std::size_t n = batch.size();
  if (block) {
    out.send(std::move(batch));
  } else if (!out.try_send(std::move(batch))) {
    for (std::size_t i = 0; i < n; ++i) detail::logFanoutDrop();
  }
  batch.clear();  // moved from: valid, made empty
}

}  // namespace zurid::metrics
