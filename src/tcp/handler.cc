/*
 * Builds the 64-bit connection keys from addresses and ports, and looks up processing modes by
 * name. A packet's address words are copied back to bytes in memory order and folded to 48 bits,
 * and makeKey puts the port below them. The sniffer's binding keys also go through addr48, which
 * is why they can be compared with packet keys directly.
 */
#include "tcp/handler.h"

#include <cstring>

namespace zurid::tcp {

uint64_t ipv6hash48(std::span<const uint8_t, 16> b) {
  uint64_t v = 0;
  v = v << 8 | uint8_t(b[0] ^ b[6] ^ b[10]);
  v = v << 8 | uint8_t(b[1] ^ b[7] ^ b[11]);
  v = v << 8 | uint8_t(b[2] ^ b[8] ^ b[12]);
  v = v << 8 | uint8_t(b[3] ^ b[9] ^ b[13]);
  // The sum is cut to eight bits before the XOR: 0xff + 0x02 counts as 0x01.
  v = v << 8 | uint8_t(uint8_t(b[6] + b[7]) ^ b[4] ^ b[14]);
  v = v << 8 | uint8_t(uint8_t(b[8] + b[9]) ^ b[5] ^ b[15]);
  return v;
}

uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  std::array<uint8_t, 16> b;
  std::memcpy(&b[0], &w0, 4);
  std::memcpy(&b[4], &w1, 4);
  std::memcpy(&b[8], &w2, 4);
  std::memcpy(&b[12], &w3, 4);
  return ipv6hash48(b);
}

uint64_t addr48(std::span<const uint8_t> a) {
  if (a.size() == 4)
    return uint64_t(a[0]) | uint64_t(a[1]) << 8 | uint64_t(a[2]) << 16 | uint64_t(a[3]) << 24;
  if (a.size() == 16) return ipv6hash48(a.first<16>());
  return 0;
}

static uint64_t wordsAddr48(bool ipv4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  if (ipv4) {
    uint8_t b[4];
    std::memcpy(b, &w0, 4);
    return addr48(b);
  }
  return ipv6hash48_comp(w0, w1, w2, w3);
}

TcpConnectionKey srcKey(const capture::TcpPacket& p) {
  return makeKey(wordsAddr48(p.IsIPv4, p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3), p.Source);
}

TcpConnectionKey dstKey(const capture::TcpPacket& p) {
  return makeKey(wordsAddr48(p.IsIPv4, p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3), p.Dest);
}

std::optional<CapSyncMode> ParseCapSyncMode(std::string_view text) {
  for (auto& [name, mode] : CapSyncModeMap)
    if (name == text) return mode;
  return std::nullopt;
}

}  // namespace zurid::tcp
