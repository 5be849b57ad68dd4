#pragma once
// ZeroedArray: a fixed number of zero values of a plain type, on anonymous pages of their own.
// The kernel hands each page out zeroed when it is first touched, so a table that starts all
// zero costs no pass over its memory when it is made, and pages that are never written cost no
// memory at all: a sketch or a hash table sized for thousands of entries, of which a capture
// uses a handful, stays a few pages. (A page fault costs microseconds; a zeroing pass over a
// large table at start-up costs one per page.) Move-only.
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace zurid::util {

// `bytes` of fresh anonymous pages, all zero until written; std::bad_alloc when the kernel
// refuses them. The caller unmaps them (or keeps them for the process's life).
inline void* MapZeroedPages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "the pages' zero bytes are the values: plain types only");

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t n) : n_(n) {
    if (n != 0) p_ = static_cast<T*>(MapZeroedPages(bytes()));
  }
  ~ZeroedArray() { release(); }
  ZeroedArray(ZeroedArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;

  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  std::size_t size() const { return n_; }
  // Every value back to zero.
  void Clear() {
    if (p_) std::memset(static_cast<void*>(p_), 0, bytes());
  }

 private:
  std::size_t bytes() const { return n_ * sizeof(T); }
  void release() {
    if (p_) munmap(p_, bytes());
    p_ = nullptr;
    n_ = 0;
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace zurid::util
