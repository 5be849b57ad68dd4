#pragma once
// Fifo: a first-in first-out queue in one vector. Unlike std::deque it costs nothing until the
// first push (a decoder keeps one per connection, most of them idle), and a queue that drains
// to empty, as one block of requests or one statement's round trip does, reuses its storage
// without moving anything or allocating again. A popped value is reset at once, so that what
// it holds is let go of then and not at the next drain. References stay valid across pops
// (until the queue drains or compacts), not across pushes.
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zurid::util {

template <class T>
class Fifo {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = typename std::vector<T>::iterator;

  bool empty() const { return head_ == buf_.size(); }
  std::size_t size() const { return buf_.size() - head_; }
  const T& front() const { return buf_[head_]; }
  const T& back() const { return buf_.back(); }
  T& front() { return buf_[head_]; }
  T& back() { return buf_.back(); }
  const_iterator begin() const { return buf_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return buf_.end(); }
  iterator begin() { return buf_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return buf_.end(); }

  void push_back(const T& v) { buf_.push_back(v); }
  void push_back(T&& v) { buf_.push_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return buf_.emplace_back(std::forward<A>(a)...);
  }
  void pop_front() { drop(1); }
  void pop_back() {
    buf_.pop_back();
    if (head_ == buf_.size()) clear();
  }
  // Removes everything before `it`.
  void pop_until(const_iterator it) { drop(static_cast<std::size_t>(it - begin())); }
  void clear() {
    buf_.clear();
    head_ = 0;
    // Storage a long pipeline grew to is not kept for the rest of the connection.
    if (buf_.capacity() > kKeptCapacity) std::vector<T>().swap(buf_);
  }

 private:
  static constexpr std::size_t kKeptCapacity = 4096;

  void drop(std::size_t n) {
    if (head_ + n == buf_.size()) {
      // Drained: the values go with the rest, without being reset one by one first (one
      // statement's round trip drains the queue, so this is the common case).
      clear();
      return;
    }
    for (std::size_t i = head_; i < head_ + n; ++i) reset(buf_[i]);
    head_ += n;
    if (head_ >= 4096 && head_ * 2 >= buf_.size()) {
      // A queue that never drains: its consumed half goes.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  // Made anew in place: cheaper than assigning a fresh value, which builds a temporary and
  // moves every member of it.
  static void reset(T& v) {
    if constexpr (std::is_nothrow_default_constructible_v<T>) {
      std::destroy_at(&v);
      std::construct_at(&v);
    } else {
      v = T();
    }
  }

  std::vector<T> buf_;
  std::size_t head_ = 0;
};

}  // namespace zurid::util
