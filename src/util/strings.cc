/*
 * Cleans free text into a metric-name component and converts bytes to and from base64. Each
 * function makes one pass over its input, and the encoder and decoder share one alphabet string,
 * whose index is the six-bit value.
 */
#include "util/strings.h"

#include <cstring>

namespace zurid::util {

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c | 0x20));
    } else if (!out.empty() && out.back() != '_') {
      // Since out.back() is checked, a run collapses: "A - b" gives "a_b". A trailing run still
      // leaves one '_'.
      out.push_back('_');
    }
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  // One or two bytes remain: "A" gives "QQ==".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    // strchr also matches the terminator, so '\0' needs its own test.
    if (c == '=' || c == '\0' || !p) continue;
    acc = acc << 6 | uint32_t(p - kB64);
    bits += 6;
    // Leftover bits short of a byte are dropped: "QQ" carries 12 bits and yields only "A".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace zurid::util
