#pragma once
// Fifo: a first-in first-out queue of small values in one vector. Unlike std::deque it costs
// nothing until the first push (a decoder keeps one per connection, most of them idle), and a
// queue that drains to empty, as one block of requests does, reuses its storage without
// moving anything.
#include <cstddef>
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
  const_iterator begin() const { return buf_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return buf_.end(); }
  iterator begin() { return buf_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return buf_.end(); }

  void push_back(T v) { buf_.push_back(std::move(v)); }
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
  }

 private:
  void drop(std::size_t n) {
    head_ += n;
    if (head_ == buf_.size()) {
      clear();
    } else if (head_ >= 4096 && head_ * 2 >= buf_.size()) {
      // A queue that never drains: its consumed half goes.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  std::vector<T> buf_;
  std::size_t head_ = 0;
};

}  // namespace zurid::util
