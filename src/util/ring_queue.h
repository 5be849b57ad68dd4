#pragma once
// RingQueue: a first-in first-out queue of at most a fixed number of values, in one ring of
// slots. A queue in steady use allocates nothing: its slots are reused round the ring. The ring
// is made as the queue first needs it (doubling up to the bound), so that a queue given a large
// bound holds memory for the most it ever held at once, not for the bound. Not thread-safe:
// util::Chan guards it.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace zurid::util {

template <class T>
class RingQueue {
  // Growing moves the values over; a move that could fail halfway would lose some.
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  explicit RingQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, size_);
  }

  std::size_t capacity() const { return cap_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  bool full() const { return n_ == cap_; }

  // Precondition: not full.
  void push_back(T v) {
    if (n_ == size_) grow();
    std::construct_at(slots_ + wrap(head_ + n_), std::move(v));
    ++n_;
  }

  // Precondition: not empty.
  T& front() { return slots_[head_]; }
  void pop_front() {
    std::destroy_at(slots_ + head_);
    head_ = wrap(head_ + 1);
    if (--n_ == 0) head_ = 0;
  }

  // Moves every value to the end of `out` (anything with push_back), in order, and empties the
  // queue.
  template <class Out>
  void move_all_to(Out& out) {
    while (n_ > 0) {
      out.push_back(std::move(front()));
      pop_front();
    }
  }

  void clear() {
    while (n_ > 0) pop_front();
  }

 private:
  // Slots made at the first value: most queues stay this short.
  static constexpr std::size_t kFirstSlots = 16;

  std::size_t wrap(std::size_t i) const { return i >= size_ ? i - size_ : i; }

  void grow() {
    const std::size_t size = std::min(cap_, std::max(kFirstSlots, 2 * size_));
    T* slots = std::allocator<T>().allocate(size);
    for (std::size_t i = 0; i < n_; ++i) {
      T* from = slots_ + wrap(head_ + i);
      std::construct_at(slots + i, std::move(*from));
      std::destroy_at(from);
    }
    if (slots_) std::allocator<T>().deallocate(slots_, size_);
    slots_ = slots;
    size_ = size;
    head_ = 0;
  }

  const std::size_t cap_;
  T* slots_ = nullptr;
  std::size_t size_ = 0;  // slots made
  std::size_t head_ = 0;  // the oldest value's slot
  std::size_t n_ = 0;     // values held
};

}  // namespace zurid::util
