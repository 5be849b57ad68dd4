#pragma once
// Byte-buffer helpers for wire formats: big-endian numbers and zero-terminated strings.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "util/error.h"

namespace zurid::util {

// The first four bytes as a big-endian two's-complement number; `b` holds at least four.
inline int32_t ReadNumber_int32_be(std::span<const uint8_t> b) {
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) |
                              uint32_t{b[3]});
}

// The bytes before the first zero byte; "EOF" when there is none.
inline util::Result<std::span<const uint8_t>> GetCSlice(std::span<const uint8_t> b) {
  auto it = std::find(b.begin(), b.end(), uint8_t{0});
  if (it == b.end()) return util::Fail("EOF");
  return b.first(static_cast<size_t>(it - b.begin()));
}

inline util::Result<std::string> GetCString(std::span<const uint8_t> b) {
  auto s = GetCSlice(b);
  if (!s) return std::unexpected(s.error());
  return std::string(s->begin(), s->end());
}

}  // namespace zurid::util
