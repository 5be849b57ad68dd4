#include "capture/tcp_packet.h"

#include <fmt/format.h>
#include <pcap/pcap.h>

#include <cstring>

#include "capture/ip_text.h"

namespace zurid::capture {
namespace {

// Link-layer types the decoder understands.
constexpr int kDltNull = 0;        // BSD loopback: 4-byte address family, host order
constexpr int kDltEn10Mb = 1;      // Ethernet
constexpr int kDltLinuxSll = 113;  // Linux cooked capture

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpMinHeader = 20;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// Four address bytes kept in wire order inside the word.
inline uint32_t rawWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

enum class Ip { None, V4, V6 };

// Where the IP header starts and which version it claims, by link-layer type.
Ip locateIp(std::span<const uint8_t> f, int linkType, size_t& off) {
  switch (linkType) {
    case kDltNull: {
      if (f.size() < 4) return Ip::None;
      uint32_t family;
      std::memcpy(&family, f.data(), 4);
      off = 4;
      if (family == 2) return Ip::V4;
      if (family == 24 || family == 28 || family == 30) return Ip::V6;
      return Ip::None;
    }
    case kDltEn10Mb: {
      if (f.size() < 14) return Ip::None;
      switch (be16(f.data() + 12)) {
        case 0x0800:
          off = 14;
          return Ip::V4;
        case 0x86DD:
          off = 14;
          return Ip::V6;
        case 0x0000:
          off = 16;
          return Ip::V4;
        default:
          return Ip::None;  // VLAN tags and every other EtherType
      }
    }
    case kDltLinuxSll: {
      if (f.size() < 16) return Ip::None;
      switch (be16(f.data() + 14)) {
        case 0x0800:
          off = 16;
          return Ip::V4;
        case 0x86DD:
          off = 16;
          return Ip::V6;
        default:
          return Ip::None;
      }
    }
    default:
      return Ip::None;
  }
}

}  // namespace

bool NewPacketAllocless(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int linkType,
                        TcpPacket& out) {
  // A truncated capture could hide the end of a message: never decode it.
  if (hdr.caplen != hdr.len) return false;
  out.Timestamp =
      util::Time(util::Duration(int64_t{hdr.ts.tv_sec} * 1'000'000'000 + int64_t{hdr.ts.tv_usec} * 1000));
  out.IsIPv4 = true;

  size_t ipOff = 0;
  Ip ip = locateIp(frame, linkType, ipOff);
  if (ip == Ip::None) return false;

  const uint8_t* const base = frame.data();
  const size_t size = frame.size();
  size_t tcpOff;
  uint16_t ipPayloadLen;  // bytes after the IP header, as the IP header claims
  if (ip == Ip::V4) {
    if (size < ipOff + kIPv4MinHeader) return false;
    const uint8_t* h = base + ipOff;
    if ((h[0] >> 4) != 4 || h[9] != 6) return false;
    // A fragment after the first carries no TCP header: its bytes would be read as one.
    if ((be16(h + 6) & 0x1FFFu) != 0) return false;
    size_t ihl = size_t{h[0] & 0x0Fu} * 4;
    uint16_t total = be16(h + 2);
    // An IP header shorter than its fixed part, or longer than the datagram, is corrupt.
    if (ihl < kIPv4MinHeader || total < ihl) return false;
    out.SrcAddr0 = rawWord(h + 12);
    out.DstAddr0 = rawWord(h + 16);
    out.SrcAddr1 = out.SrcAddr2 = out.SrcAddr3 = 0;
    out.DstAddr1 = out.DstAddr2 = out.DstAddr3 = 0;
    tcpOff = ipOff + ihl;
    ipPayloadLen = static_cast<uint16_t>(total - ihl);
  } else {
    if (size < ipOff + kIPv6Header) return false;
    const uint8_t* h = base + ipOff;
    // Extension headers are not followed: anything but TCP right after the fixed header is dropped.
    if ((h[0] >> 4) != 6 || h[6] != 6) return false;
    out.IsIPv4 = false;
    out.SrcAddr0 = rawWord(h + 8);
    out.SrcAddr1 = rawWord(h + 12);
    out.SrcAddr2 = rawWord(h + 16);
    out.SrcAddr3 = rawWord(h + 20);
    out.DstAddr0 = rawWord(h + 24);
    out.DstAddr1 = rawWord(h + 28);
    out.DstAddr2 = rawWord(h + 32);
    out.DstAddr3 = rawWord(h + 36);
    tcpOff = ipOff + kIPv6Header;
    ipPayloadLen = be16(h + 4);
  }

  if (size < tcpOff + kTcpMinHeader) return false;
  const uint8_t* t = base + tcpOff;
  size_t thl = size_t{static_cast<uint8_t>(t[12] >> 4)} * 4;
  // The lengths must agree with each other and with the captured bytes; otherwise the payload
  // would lie outside the frame.
  if (thl < kTcpMinHeader || ipPayloadLen < thl) return false;
  size_t payloadLen = ipPayloadLen - thl;
  size_t payloadOff = tcpOff + thl;
  if (payloadOff > size || payloadLen > size - payloadOff) return false;

  out.Source = be16(t);
  out.Dest = be16(t + 2);
  out.Seq = be32(t + 4);
  out.AckSeq = be32(t + 8);
  out.Flags = static_cast<uint16_t>(((t[12] & 0x01) << 8) | t[13]);
  // Ethernet padding beyond the IP length stays out of the payload.
  out.Payload = frame.subspan(payloadOff, payloadLen);
  return true;
}

std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int linkType) {
  TcpPacket p;
  if (!NewPacketAllocless(hdr, frame, linkType, p)) return std::nullopt;
  return p;
}

void TcpPacket::Save() {
  if (Saved) return;
  auto buf = std::shared_ptr<uint8_t[]>(new uint8_t[Payload.size() ? Payload.size() : 1]);
  if (!Payload.empty()) std::memcpy(buf.get(), Payload.data(), Payload.size());
  Payload = std::span<const uint8_t>(buf.get(), Payload.size());
  owned_ = std::move(buf);
  Saved = true;
}

TcpPacket TcpPacket::Clone() const {
  TcpPacket c = *this;
  if (!Saved) {
    c.Saved = false;
    c.Save();
  }
  return c;
}

namespace {

std::string endpoint(bool v4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port) {
  uint8_t b[16];
  std::memcpy(b, &w0, 4);
  if (v4) return fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], port);
  std::memcpy(b + 4, &w1, 4);
  std::memcpy(b + 8, &w2, 4);
  std::memcpy(b + 12, &w3, 4);
  char text[kIPv6TextMax];
  size_t n = FormatIPv6(b, text);
  return fmt::format("[{}]:{}", std::string_view(text, n), port);
}

}  // namespace

std::string TcpPacket::GetSrc() const {
  return endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source);
}

std::string TcpPacket::GetDst() const {
  return endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest);
}

}  // namespace zurid::capture
