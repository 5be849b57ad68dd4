#pragma once
// SmallText<N>: a string kept inside its owner when it is at most N bytes long, on the heap
// otherwise. An object that carries a few short texts (a query event: statement and digest)
// then lives in one allocation instead of three.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zurid::util {

template <std::size_t N>
class SmallText {
 public:
  SmallText() = default;
  SmallText(const SmallText&) = delete;
  SmallText& operator=(const SmallText&) = delete;

  SmallText& operator=(std::string_view s) {
    if (s.size() <= N) {
      std::memmove(buf_, s.data(), s.size());  // s may view this very text
      size_ = static_cast<uint32_t>(s.size());
      heap_ = false;
      long_.clear();
    } else {
      long_.assign(s);
      heap_ = true;
    }
    return *this;
  }

  // Empties the text; keeps the heap storage of a long one when it is at most `keep` bytes.
  void clear(std::size_t keep) {
    size_ = 0;
    heap_ = false;
    if (long_.capacity() > keep)
      std::string().swap(long_);
    else
      long_.clear();
  }

  std::string_view view() const { return heap_ ? std::string_view(long_) : std::string_view(buf_, size_); }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  friend bool operator==(const SmallText& a, std::string_view b) { return a.view() == b; }

 private:
  std::string long_;
  uint32_t size_ = 0;
  bool heap_ = false;
  char buf_[N];
};

}  // namespace zurid::util
