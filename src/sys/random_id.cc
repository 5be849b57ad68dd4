#include "sys/random_id.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace zurid::sys {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A failed read is not reported to the caller; the bytes are zeroed first so that a failure
// never hands out uninitialised memory.
void randomBytes(uint8_t* out, size_t n) {
  std::fill(out, out + n, 0);
  if (n > 0) RAND_bytes(out, static_cast<int>(n));
}

void appendHex(std::string& s, uint8_t b) {
  s += kHex[b >> 4];
  s += kHex[b & 0xf];
}

}  // namespace

std::string Rand(size_t size) {
  std::vector<uint8_t> buf(size);
  randomBytes(buf.data(), size);
  std::string out;
  out.reserve(size * 2);
  for (uint8_t b : buf) appendHex(out, b);
  return out;
}

std::string NewUUID() {
  std::array<uint8_t, 16> b;
  randomBytes(b.data(), b.size());
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    appendHex(out, b[i]);
  }
  return out;
}

}  // namespace zurid::sys
