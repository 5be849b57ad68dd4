/*
 * Remembers in fixed memory when 64-bit keys were last seen. Each key has one timestamp cell per
 * row, the rows have different prime lengths, and a cell of 0 means never written. Keys may share
 * cells, so a lookup takes the lowest of the key's cells, the one least disturbed by later keys.
 */
#include "metrics/sketch.h"

#include <algorithm>
#include <cmath>

namespace zurid::metrics {
namespace {

// One bit per odd number below 65536: bit k of word w stands for 128 * w + 2 * k + 1 and is
// set when that number is prime. Built by the compiler, so it is a constant of the program.
constexpr int kPrimeWords = 65536 / 128;

constexpr std::array<uint64_t, kPrimeWords> makePrimeBits() {
  std::array<uint64_t, kPrimeWords> bits{};
  for (auto& w : bits) w = ~uint64_t(0);
  // For 191 this is word 1, bit 31: 128 * 1 + 2 * 31 + 1.
  auto clear = [&](uint32_t odd) { bits[odd / 128] &= ~(uint64_t(1) << ((odd % 128) / 2)); };
  clear(1);
  for (uint32_t p = 3; p * p < 65536; p += 2) {
    if (!(bits[p / 128] >> ((p % 128) / 2) & 1)) continue;
    // Smaller multiples of p have a smaller prime factor and are already cleared; stepping by 2 *
    // p skips the even ones. For 3 this clears 9, 15, 21.
    for (uint32_t m = p * p; m < 65536; m += 2 * p) clear(m);
  }
  return bits;
}

constexpr std::array<uint64_t, kPrimeWords> kPrimeBits = makePrimeBits();

// Only for odd n below 65536: an even n would read the bit of n + 1.
constexpr bool isOddPrime(uint32_t n) { return kPrimeBits[n / 128] >> ((n % 128) / 2) & 1; }

static_assert(isOddPrime(3) && isOddPrime(191) && isOddPrime(65521) && !isOddPrime(9) && !isOddPrime(65535));

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint32_t from, int count) {
  std::vector<uint32_t> out;
  if (count <= 0) return out;
  if (from <= 2) out.push_back(2);
  uint32_t n = std::max<uint32_t>(from, 3) | 1;  // the first odd number not below from
  for (; n < 65536 && static_cast<int>(out.size()) < count; n += 2) {
    if (isOddPrime(n)) out.push_back(n);
  }
  return out;
}

util::Result<Sketch> Sketch::New(int64_t n) {
  // For n = 1000 this is 1429, the lower bound for the row lengths.
  const double m = std::ceil(10.0 * static_cast<double>(n) / 7.0);
  if (!(m > 0 && m < 65535)) return util::Fail("NewSketch unsupported size");
  auto primes = GetPrimesFrom(static_cast<uint32_t>(m), kSketchRows);
  // Close to 65536 too few primes may be left for all rows.
  if (primes.size() != kSketchRows) return util::Fail("NewSketch unsupported size");
  Sketch s;
  uint32_t total = 0;
  for (int i = 0; i < kSketchRows; ++i) {
    s.primes_[i] = primes[i];
    s.divisors_[i] = SmallDivisor(primes[i]);
    s.offsets_[i] = total;
    total += primes[i];
  }
  s.cells_ = util::ZeroedArray<uint32_t>(total);
  return s;
}

bool Sketch::Update(uint64_t key, Ts ts) {
  bool seen = true;
  for (int i = 0; i < kSketchRows; ++i) {
    uint32_t& c = cells_[cell(i, key)];
    seen &= c != 0;
    c = ts.Unix();
  }
  return seen;
}

Ts Sketch::Lookup(uint64_t key) const {
  uint32_t low = ~uint32_t(0);
  for (int i = 0; i < kSketchRows; ++i) {
    uint32_t c = cells_[cell(i, key)];
    // An update writes every row, so one empty cell proves the key was not recorded.
    if (c == 0) return Ts(0);
    low = std::min(low, c);
  }
  return Ts(low);
}

Ts Sketch::LookupAndUpdate(uint64_t key, Ts ts) {
  uint32_t low = ~uint32_t(0);
  bool empty = false;
  for (int i = 0; i < kSketchRows; ++i) {
    uint32_t& c = cells_[cell(i, key)];
    empty |= c == 0;
    low = std::min(low, c);
    c = ts.Unix();
  }
  return Ts(empty ? 0 : low);
}

int Sketch::Capacity() const {
  uint64_t sum = 0;
  for (uint32_t p : primes_) sum += p;
  return static_cast<int>(sum / 10);
}

}  // namespace zurid::metrics
