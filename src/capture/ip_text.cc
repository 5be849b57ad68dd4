/*
 * Spells raw network-order address bytes as text: IPv6 goes through a hand-written formatter that
 * the string wrapper runs on a stack buffer, IPv4 through a plain format call.
 */
#include "capture/ip_text.h"

#include <fmt/format.h>

namespace zurid::capture {

size_t FormatIPv6(const uint8_t* a, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint16_t w[8];
  for (size_t i = 0; i < 8; i++) w[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  char* p = out;

  bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
  if (mapped) {
    auto r = fmt::format_to(p, "::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
    return static_cast<size_t>(r - out);
  }

  int bestBase = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    // Strictly greater, so the earlier of two equal runs wins: 1:0:0:2:0:0:3:4 becomes
    // 1::2:0:0:3:4.
    if (j - i > bestLen) {
      bestBase = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written out, never shortened to "::".
  if (bestLen < 2) bestBase = -1;

  for (int i = 0; i < 8; i++) {
    if (i == bestBase) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    // The group after the run needs no colon, as "::" already ends in one. Without a run the sum
    // is -1 or 0, so no separator is lost.
    if (i != 0 && i != bestBase + bestLen) *p++ = ':';
    uint16_t v = w[i];
    bool started = false;
    for (int s = 12; s >= 0; s -= 4) {
      unsigned d = (v >> s) & 0xF;
      // The last digit is written even when zero, so a zero group gives "0".
      if (d != 0 || started || s == 0) {
        *p++ = kHex[d];
        started = true;
      }
    }
  }
  return static_cast<size_t>(p - out);
}

std::string IPv6Text(const uint8_t* addr16) {
  char buf[kIPv6TextMax];
  return std::string(buf, FormatIPv6(addr16, buf));
}

std::string IPv4Text(const uint8_t* a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace zurid::capture
