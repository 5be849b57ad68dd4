#pragma once
// Chan<T>: the bounded queue through which tasks talk. send waits for room, try_send never
// waits, recv/recv_until wait for a value; after close, receivers drain what is left and then
// see "closed" (an empty optional). Capacity 0 is treated as 1 slot: such channels only carry
// completion signals, where one slot behaves the same for a single sender.
//
// The values wait in a ring of slots (see RingQueue), and a batch receive appends to the
// caller's container, which it keeps from one batch to the next: a queue in steady use makes
// no heap allocation per value.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "util/event_fd.h"
#include "util/mutex.h"
#include "util/ring_queue.h"

namespace zurid::util {

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity), q_(cap_) {}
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

  // Moves every queued value into `out` (appended; anything with push_back) under one lock;
  // never waits. A consumer that keeps up with a fast producer takes the queue whole instead of
  // paying a lock round trip, and the contention it brings, per value.
  template <class Out>
  std::size_t try_recv_all(Out& out) {
    Lock lk(mu_);
    const std::size_t n = q_.size();
    if (n == 0) return 0;
    const bool wake = moveAllLocked(out);
    lk.unlock();
    if (wake) not_full_.notify_all();
    return n;
  }

  // Waits until a batch is ready and appends everything queued to `out` under one lock: ready
  // once `batch` values are queued (at most the capacity), `linger` after the wait saw the
  // first value, when the channel closes, or at `deadline`. Producers wake this receiver only
  // at the first value and when the batch is full, not per value (see RecvBatchUntil). While
  // values keep coming (the last batch held more than one), the receiver does not wait to be
  // woken by the first value but lets the next batch gather at once: a busy queue then wakes it
  // once per batch, and a linger that brings nothing sends it back to waiting for a first value.
  // Value when something was taken, Timeout when nothing came in time, Closed once closed and
  // drained. For one receiver at a time.
  template <class Out, class Clock, class Dur>
  RecvStatus recv_batch_until(Out& out, std::size_t batch, std::chrono::nanoseconds linger,
                              std::chrono::time_point<Clock, Dur> deadline) {
    Lock lk(mu_);
    const std::size_t full = std::min(batch, cap_);
    // The waits are called here, not from a lambda: the lock analysis cannot see a lambda's caller.
    const auto lingerEnd = [linger] {
      return Clock::now() + std::chrono::duration_cast<typename Clock::duration>(linger);
    };
    if (batch_busy_) waitBatchLocked(lk, full, std::min(deadline, lingerEnd()));
    if (q_.empty()) {
      waitBatchLocked(lk, 1, deadline);
      if (!closed_ && !q_.empty() && q_.size() < full)
        waitBatchLocked(lk, full, std::min(deadline, lingerEnd()));
    }
    const std::size_t n = q_.size();
    batch_busy_ = n > 1;
    if (n == 0) return closed_ ? RecvStatus::Closed : RecvStatus::Timeout;
    const bool wake = moveAllLocked(out);
    lk.unlock();
    if (wake) not_full_.notify_all();
    return RecvStatus::Value;
  }

  void close() {
    {
      Lock lk(mu_);
      closed_ = true;
      if (notify_) notify_->Signal();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    batch_ready_.notify_all();
    closing_.notify_all();
  }

  bool closed() const {
    Lock lk(mu_);
    return closed_;
  }

  // Waits until the channel is closed or the deadline passes, taking nothing: true when closed.
  // For a consumer that works on a period but must not keep shutdown waiting for its next tick.
  // It waits on a condition of its own: a send wakes one waiter of not_empty_, and were this
  // one among them, that wake-up could land here and leave a real receiver asleep.
  template <class Clock, class Dur>
  bool wait_closed_until(std::chrono::time_point<Clock, Dur> deadline) {
    Lock lk(mu_);
    while (!closed_) {
      if (closing_.wait_until(lk.native(), deadline) == std::cv_status::timeout) return closed_;
    }
    return true;
  }

  std::size_t size() const {
    Lock lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

  // Signals `ev` whenever the queue goes from empty to holding a value, and when it closes (at
  // once, when either is already so): for a consumer that waits in poll beside its sockets
  // rather than in recv. nullptr takes it away; from then on `ev` is not touched again.
  void notify(const EventFd* ev) {
    Lock lk(mu_);
    notify_ = ev;
    if (ev && (closed_ || !q_.empty())) ev->Signal();
  }

 private:
  // Wake-ups cost a system call each; they are only made when someone is waiting, which the
  // counters (changed under the lock) tell exactly.
  // A batch receiver is woken once, when the queue reaches the size it waits for.
  void push_locked(Lock& lk, T v) ZURID_REQUIRES(mu_) {
    q_.push_back(std::move(v));
    // Under the lock: whoever takes the notifier away must know it is not used afterwards.
    if (notify_ && q_.size() == 1) notify_->Signal();
    const bool wake = waiting_receivers_ > 0;
    const bool wakeBatch = batch_waiting_ && q_.size() == batch_wanted_;
    unlockThen(lk, wake ? &not_empty_ : nullptr);
    if (wakeBatch) batch_ready_.notify_one();
  }

  // Waits until `wanted` values are queued, the channel is closed or the deadline passes.
  template <class Clock, class Dur>
  void waitBatchLocked(Lock& lk, std::size_t wanted, std::chrono::time_point<Clock, Dur> deadline)
      ZURID_REQUIRES(mu_) {
    if (closed_ || q_.size() >= wanted) return;
    batch_waiting_ = true;
    batch_wanted_ = wanted;
    while (!closed_ && q_.size() < wanted) {
      if (batch_ready_.wait_until(lk.native(), deadline) == std::cv_status::timeout) break;
    }
    batch_waiting_ = false;
  }

  // Appends every queued value to `out`; true when a sender waits for room and must be woken
  // once the lock is let go.
  template <class Out>
  bool moveAllLocked(Out& out) ZURID_REQUIRES(mu_) {
    q_.move_all_to(out);
    return waiting_senders_ > 0;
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
  std::condition_variable not_empty_, not_full_, batch_ready_, closing_;
  RingQueue<T> q_ ZURID_GUARDED_BY(mu_);
  bool closed_ ZURID_GUARDED_BY(mu_) = false;
  const EventFd* notify_ ZURID_GUARDED_BY(mu_) = nullptr;
  int waiting_receivers_ ZURID_GUARDED_BY(mu_) = 0;
  int waiting_senders_ ZURID_GUARDED_BY(mu_) = 0;
  bool batch_waiting_ ZURID_GUARDED_BY(mu_) = false;
  std::size_t batch_wanted_ ZURID_GUARDED_BY(mu_) = 0;
  bool batch_busy_ ZURID_GUARDED_BY(mu_) = false;  // the last batch held more than one value
};

// Batch receiving for consumers of busy queues. Waking a waiting receiver costs a system call
// on each side, more than the work of one event, so a busy queue must not wake its consumer per
// value. The consumer blocks (it never naps on a timer): the first value wakes it, and it then
// lets a batch gather, waking again when kBatchWake values are queued or kBatchLinger later,
// whichever comes first; then it takes everything under one lock. While values keep coming it
// goes straight on gathering the next batch. A busy queue costs its producers at most one
// wake-up per batch, an idle one costs nothing, and no value waits much longer than the linger
// (or the caller's deadline, which always ends the wait). The linger is long enough that at
// tens of thousands of statements a second a batch ends full rather than on its timer (a
// per-second consumer reads its queue at the second's end anyway), and short against a second.
inline constexpr std::size_t kBatchWake = 512;
inline constexpr std::chrono::milliseconds kBatchLinger{20};

// Appends everything queued to `out`, waiting until `deadline` for at least one value. Value
// when something was taken (also at the deadline), Timeout when nothing came, Closed once the
// queue is closed and drained. One batch receiver per queue.
template <class T, class Out, class Clock, class Dur>
RecvStatus RecvBatchUntil(Chan<T>& c, Out& out, std::chrono::time_point<Clock, Dur> deadline) {
  return c.recv_batch_until(out, kBatchWake, kBatchLinger, deadline);
}

// The same without a deadline: Value, or Closed once the queue is closed and drained.
template <class T, class Out>
RecvStatus RecvBatch(Chan<T>& c, Out& out) {
  return c.recv_batch_until(out, kBatchWake, kBatchLinger, std::chrono::steady_clock::time_point::max());
}

}  // namespace zurid::util
