#pragma once
// The pieces of `da-zurid-collect serve` that sit between the receivers and the store: the
// counter of bad input (logged once per kind per minute) and the writer task that batches
// everything into the store and applies the retention.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "collect/store.h"
#include "util/chan.h"
#include "util/deadline.h"

namespace zurid::collect {

// Kinds of input that can be bad.
enum class InputKind { datagram, request, record };
inline constexpr std::size_t kInputKinds = 3;
std::string_view InputKindName(InputKind k);

class BadInput {
 public:
  explicit BadInput(util::NowFn now = util::SystemNow) : now_(std::move(now)) {}
  // Counts one bad input; logs at WARN the first of each kind in every minute, with the reason
  // and how many of that kind came since the last line.
  void Count(InputKind k, std::string_view reason);
  uint64_t Total(InputKind k) const { return total_[static_cast<std::size_t>(k)].load(); }

 private:
  util::NowFn now_;
  std::atomic<uint64_t> total_[kInputKinds]{};
  std::mutex mu_;
  util::Time lastLog_[kInputKinds]{};
  uint64_t loggedAt_[kInputKinds]{};
};

struct WriterOptions {
  std::chrono::seconds retention = std::chrono::hours(24 * 7);
  std::chrono::milliseconds flushEvery = std::chrono::milliseconds(200);
  std::size_t flushRows = 20000;
  std::chrono::seconds retainEvery = std::chrono::seconds(60);
  // Sees every batch as it is submitted (from the receivers' threads), e.g. for /metrics.
  std::function<void(const Batch&)> observe;
};

// The only user of the store while serving. Receivers Submit batches (waiting for room, so a
// slow store slows them rather than dropping what they acknowledged); Close drains the queue,
// writes the rest and ends the task.
class Writer {
 public:
  Writer(Store& store, WriterOptions opts, util::NowFn now = util::SystemNow);
  ~Writer();
  void Submit(Batch b);
  void Close();
  uint64_t Written() const { return written_.load(); }
  uint64_t Failed() const { return failed_.load(); }

 private:
  void run();
  void flush(Batch& pending);
  Store& store_;
  WriterOptions opts_;
  util::NowFn now_;
  util::Chan<Batch> in_{256};
  std::atomic<uint64_t> written_{0}, failed_{0};
  std::thread task_;
};

}  // namespace zurid::collect
