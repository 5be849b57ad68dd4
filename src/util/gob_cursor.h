#pragma once
// The bounds-checked reader both gob decoders walk a message with: the first shortage makes
// every later read 0 and `ok` false, so a decoder checks once at the end of a record.
#include <bit>
#include <cstdint>
#include <string_view>

namespace zurid::util::gob::detail {

struct Cursor {
  std::string_view in;
  bool ok = true;

  uint64_t uint() {
    if (in.empty()) return fail();
    const auto b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    if (b < 0x80) return b;
    const int n = -static_cast<int8_t>(b);
    if (n < 1 || n > 8 || in.size() < static_cast<std::size_t>(n)) return fail();
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(in[i]);
    in.remove_prefix(static_cast<std::size_t>(n));
    return v;
  }
  int64_t sint() {
    const uint64_t u = uint();
    return (u & 1) ? ~static_cast<int64_t>(u >> 1) : static_cast<int64_t>(u >> 1);
  }
  double flt() { return std::bit_cast<double>(std::byteswap(uint())); }
  std::string_view bytes() {
    const uint64_t n = uint();
    if (!ok || n > in.size()) {
      fail();
      return {};
    }
    auto s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
  uint64_t fail() {
    ok = false;
    in = {};
    return 0;
  }
};

}  // namespace zurid::util::gob::detail
