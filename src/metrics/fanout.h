#pragma once
// FanOut: copies every event of one queue to several consumers, each through its own queue.
// Without blocking, a consumer whose queue is full misses that event (and only that
// consumer); with blocking, the slowest consumer holds back the input.
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "util/chan.h"

namespace zurid::metrics {

namespace detail {
// Logged (at debug level) for every event a full output misses.
void logFanoutDrop();
}  // namespace detail

// Forwards until the input is closed and drained, then closes every output.
// Takes the input in batches (see util::RecvBatch) and forwards event by event.
template <class T>
void runFanOut(util::Chan<T>& input, const std::vector<std::shared_ptr<util::Chan<T>>>& outputs, bool block) {
  std::deque<T> batch;
  while (util::RecvBatch(input, batch) == util::RecvStatus::Value) {
    for (const T& v : batch) {
      for (const auto& out : outputs) {
        if (block) {
          out->send(v);
        } else if (!out->try_send(v)) {
          detail::logFanoutDrop();
        }
      }
    }
    batch.clear();
  }
  for (const auto& out : outputs) out->close();
}

template <class T>
struct FanOutTask {
  std::vector<std::shared_ptr<util::Chan<T>>> outputs;
  // Ends once the input has been closed and every output closed in turn.
  std::jthread task;
};

// Creates `count` output queues of `capacity` each and starts the forwarding task. T is
// copied once per output, so it should be a shared handle (a pointer to the event).
template <class T>
FanOutTask<T> FanOut(std::shared_ptr<util::Chan<T>> input, std::size_t count, std::size_t capacity,
                     bool block) {
  FanOutTask<T> f;
  f.outputs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) f.outputs.push_back(std::make_shared<util::Chan<T>>(capacity));
  f.task =
      std::jthread([input = std::move(input), outs = f.outputs, block] { runFanOut(*input, outs, block); });
  return f;
}

}  // namespace zurid::metrics
