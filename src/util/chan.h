#pragma once
// Chan<T>: the bounded queue through which tasks talk. send waits for room, try_send never
// waits, recv/recv_until wait for a value; after close, receivers drain what is left and then
// see "closed" (an empty optional). Capacity 0 is treated as 1 slot: such channels only carry
// completion signals, where one slot behaves the same for a single sender.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "util/mutex.h"

namespace zurid::util {

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room. Returns false when the channel is closed (the value is dropped).
  bool send(T v) {
    Lock lk(mu_);
    if (!closed_ && q_.size() >= cap_) {
      ++waiting_senders_;
      while (!closed_ && q_.size() >= cap_) not_full_.wait(lk.native());
      --waiting_senders_;
    }
    if (closed_) return false;
    push_locked(lk, std::move(v));
    return true;
  }

  // Never waits. Returns false when full or closed; the caller counts the drop.
  bool try_send(T v) {
    Lock lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    push_locked(lk, std::move(v));
    return true;
  }

  // Waits for a value; empty once the channel is closed and drained.
  std::optional<T> recv() {
    Lock lk(mu_);
    if (!closed_ && q_.empty()) {
      ++waiting_receivers_;
      while (!closed_ && q_.empty()) not_empty_.wait(lk.native());
      --waiting_receivers_;
    }
    return pop_locked(lk);
  }

  // Waits for a value until the deadline. status tells a timeout apart from a closed channel.
  template <class Clock, class Dur>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Dur> deadline, RecvStatus* status = nullptr) {
    Lock lk(mu_);
    ++waiting_receivers_;
    bool ready = true;
    while (!closed_ && q_.empty()) {
      if (not_empty_.wait_until(lk.native(), deadline) == std::cv_status::timeout) {
        ready = closed_ || !q_.empty();
        break;
      }
    }
    --waiting_receivers_;
    if (!ready) {
      if (status) *status = RecvStatus::Timeout;
      return std::nullopt;
    }
    auto v = pop_locked(lk);
    if (status) *status = v ? RecvStatus::Value : RecvStatus::Closed;
    return v;
  }

  std::optional<T> try_recv() {
    Lock lk(mu_);
    if (q_.empty()) return std::nullopt;
    return pop_locked(lk);
  }

  // Moves every queued value into `out` (appended) under one lock; never waits. A consumer
  // that keeps up with a fast producer takes the queue whole instead of paying a lock round
  // trip, and the contention it brings, per value.
  std::size_t try_recv_all(std::deque<T>& out) {
    Lock lk(mu_);
    const std::size_t n = q_.size();
    if (n == 0) return 0;
    if (out.empty()) {
      q_.swap(out);
    } else {
      for (auto& v : q_) out.push_back(std::move(v));
      q_.clear();
    }
    const bool wake = waiting_senders_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_all();
    return n;
  }

  void close() {
    {
      Lock lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    Lock lk(mu_);
    return closed_;
  }

  // Waits until the channel is closed or the deadline passes, taking nothing: true when closed.
  // For a consumer that works on a period but must not keep shutdown waiting for its next tick.
  // (It does not count as a waiting receiver, so a send never spends its wake-up on it.)
  template <class Clock, class Dur>
  bool wait_closed_until(std::chrono::time_point<Clock, Dur> deadline) {
    Lock lk(mu_);
    while (!closed_) {
      if (not_empty_.wait_until(lk.native(), deadline) == std::cv_status::timeout) return closed_;
    }
    return true;
  }

  std::size_t size() const {
    Lock lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  // Wake-ups cost a system call each; they are only made when someone is waiting, which the
  // counters (changed under the lock) tell exactly.
  void push_locked(Lock& lk, T v) ZURID_REQUIRES(mu_) {
    q_.push_back(std::move(v));
    const bool wake = waiting_receivers_ > 0;
    unlockThen(lk, wake ? &not_empty_ : nullptr);
  }

  std::optional<T> pop_locked(Lock& lk) ZURID_REQUIRES(mu_) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    const bool wake = waiting_senders_ > 0;
    unlockThen(lk, wake ? &not_full_ : nullptr);
    return v;
  }

  // Lets go of the lock before waking the other side, so that it does not wake into a lock
  // still held. (Done on the caller's Lock, which the analysis cannot follow into here.)
  static void unlockThen(Lock& lk, std::condition_variable* cv) ZURID_NO_ANALYSIS {
    lk.unlock();
    if (cv) cv->notify_one();
  }

  const std::size_t cap_;
  mutable Mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_ ZURID_GUARDED_BY(mu_);
  bool closed_ ZURID_GUARDED_BY(mu_) = false;
  int waiting_receivers_ ZURID_GUARDED_BY(mu_) = 0;
  int waiting_senders_ ZURID_GUARDED_BY(mu_) = 0;
};

// Batch receiving for consumers of busy queues. Waking a waiting receiver costs a system call
// on each side, more than the work of one event; a consumer that instead naps briefly while its
// queue is empty and then takes everything queued under one lock is seldom asleep in the queue,
// so its producer seldom pays for a wake-up. After kMaxBatchNaps empty naps in a row it waits
// on the queue as usual, so an idle consumer costs nothing.
inline constexpr std::chrono::microseconds kBatchNap{200};
inline constexpr int kMaxBatchNaps = 20;

// Appends everything queued to `out`, waiting until `deadline` for at least one value.
template <class T, class Clock, class Dur>
RecvStatus RecvBatchUntil(Chan<T>& c, std::deque<T>& out, std::chrono::time_point<Clock, Dur> deadline) {
  for (int naps = 0;; ++naps) {
    if (c.try_recv_all(out) > 0) return RecvStatus::Value;
    if (c.closed()) return c.try_recv_all(out) > 0 ? RecvStatus::Value : RecvStatus::Closed;
    const auto now = Clock::now();
    if (now >= deadline) return RecvStatus::Timeout;
    if (naps == kMaxBatchNaps) break;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kBatchNap, deadline - now));
  }
  RecvStatus st;
  if (auto v = c.recv_until(deadline, &st)) {
    out.push_back(std::move(*v));
    c.try_recv_all(out);
  }
  return st;
}

// The same without a deadline: Value, or Closed once the queue is closed and drained.
template <class T>
RecvStatus RecvBatch(Chan<T>& c, std::deque<T>& out) {
  for (int naps = 0; naps < kMaxBatchNaps; ++naps) {
    if (c.try_recv_all(out) > 0) return RecvStatus::Value;
    if (c.closed()) return c.try_recv_all(out) > 0 ? RecvStatus::Value : RecvStatus::Closed;
    std::this_thread::sleep_for(kBatchNap);
  }
  auto v = c.recv();
  if (!v) return RecvStatus::Closed;
  out.push_back(std::move(*v));
  c.try_recv_all(out);
  return RecvStatus::Value;
}

}  // namespace zurid::util
