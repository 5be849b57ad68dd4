#pragma once
// Last-seen sketch: remembers, for any number of 64-bit keys, roughly when each was last seen,
// in a fixed amount of memory. Seven rows of cells, each row a different prime length; a key
// owns one cell per row (key mod row length) and every row stores the key's latest time.
// Keys that share a cell can only push its time later, and a lookup takes the smallest of the
// seven, so a collision may make a key look more recent than it is, never older.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "metrics/ts.h"
#include "util/error.h"
#include "util/zeroed_array.h"

namespace zurid::metrics {

inline constexpr int kSketchRows = 7;

// The `count` smallest primes not below `from`, ascending, from the fixed table of primes
// below 65536; fewer when the table runs out.
std::vector<uint32_t> GetPrimesFrom(uint32_t from, int count);

// Remainders by a divisor below 65536 without a division instruction (a 64-bit division takes
// tens of cycles, and a sketch lookup needs seven remainders). Exact for every key: each half of
// the key is reduced by a multiply-shift remainder, which is exact for 32-bit operands, and
// hi * (2^32 mod d) + lo stays below 2^32.
class SmallDivisor {
 public:
  SmallDivisor() = default;
  explicit SmallDivisor(uint32_t d) : d_(d), m_(~uint64_t(0) / d + 1), pow32_(mod32(0xFFFFFFFFu) + 1) {
    if (pow32_ == d_) pow32_ = 0;
  }
  uint32_t Remainder(uint64_t key) const {
    return mod32(mod32(static_cast<uint32_t>(key >> 32)) * pow32_ + mod32(static_cast<uint32_t>(key)));
  }

 private:
  __extension__ using Wide = unsigned __int128;  // the compilers' 128-bit type, not ISO C++
  uint32_t mod32(uint32_t a) const { return static_cast<uint32_t>((static_cast<Wide>(m_ * a) * d_) >> 64); }
  uint32_t d_ = 1;
  uint64_t m_ = 0;
  uint32_t pow32_ = 0;  // 2^32 mod d
};

class Sketch {
 public:
  // Rows of the seven smallest primes not below ceil(10 * n / 7). Fails with
  // "NewSketch unsupported size" when that start is 0 or at least 65535, or fewer than seven
  // primes are left below 65536.
  static util::Result<Sketch> New(int64_t n);

  // Stores ts in the key's seven cells; true when none of them was empty before (the key has
  // most likely been seen).
  bool Update(uint64_t key, Ts ts);
  // The smallest of the key's cells, or 0 when any of them is empty.
  Ts Lookup(uint64_t key) const;
  // Lookup, then Update.
  Ts LookupAndUpdate(uint64_t key, Ts ts);
  // Sum of the row lengths divided by 10.
  int Capacity() const;
  // Bytes held by the cells (fixed at creation).
  std::size_t MemoryBytes() const { return cells_.size() * sizeof(uint32_t); }
  const std::array<uint32_t, kSketchRows>& rowLengths() const { return primes_; }

 private:
  Sketch() = default;
  uint32_t cell(int row, uint64_t key) const { return offsets_[row] + divisors_[row].Remainder(key); }
  std::array<uint32_t, kSketchRows> primes_{};
  std::array<uint32_t, kSketchRows> offsets_{};
  std::array<SmallDivisor, kSketchRows> divisors_{};  // by primes_
  // The rows one after the other. Zero pages: a sketch is sized for thousands of keys, and a
  // key touches seven cells, so most of its pages may never be written.
  util::ZeroedArray<uint32_t> cells_;
};

inline util::Result<Sketch> NewSketch(int64_t n) { return Sketch::New(n); }

}  // namespace zurid::metrics
