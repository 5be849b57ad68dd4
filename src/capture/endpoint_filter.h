#pragma once
// EndpointFilter: the sniffer's capture filter ("this address and port at either end, of TCP
// over IPv4 or IPv6, optionally one in 2^n client ports") checked on a decoded packet. Live,
// the kernel runs the filter's BPF program; over a capture file libpcap would run it in its
// interpreter, which costs more per packet than decoding the frame. A capture file's handle
// therefore keeps the packets this filter keeps instead: the same packets reach the sniffer.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "capture/tcp_packet.h"

namespace zurid::capture {

struct TcpEndpoint {
  bool v4 = true;
  // The address's words in wire order, as TcpPacket holds them; IPv4 in the first word.
  std::array<uint32_t, 4> addr{};
  uint16_t port = 0;
  // Subsampling: a packet to the endpoint is kept only when its source port's low byte has
  // these bits clear, one from the endpoint when its destination port's has (0: every packet).
  uint8_t portMask = 0;

  // From an address's bytes (4 or 16) in wire order.
  static TcpEndpoint Of(std::span<const uint8_t> address, uint16_t port, uint8_t portMask) {
    TcpEndpoint e;
    e.v4 = address.size() == 4;
    std::memcpy(e.addr.data(), address.data(), std::min<std::size_t>(address.size(), sizeof e.addr));
    e.port = port;
    e.portMask = portMask;
    return e;
  }
};

class EndpointFilter {
 public:
  explicit EndpointFilter(std::vector<TcpEndpoint> endpoints) : endpoints_(std::move(endpoints)) {}

  // For a frame that NewPacketAllocless decoded into p: whether the capture filter keeps it.
  bool Keeps(std::span<const uint8_t> frame, int linkType, const TcpPacket& p) const {
    // The filter asks for the link layer's IPv4 or IPv6 type; the decoder also takes an
    // Ethernet frame of EtherType 0 as IPv4, which the filter never does. (A decoded Ethernet
    // frame holds its 14-byte header.)
    if (linkType == kDltEthernet && frame[12] == 0 && frame[13] == 0) return false;
    for (const TcpEndpoint& e : endpoints_) {
      if (e.v4 != p.IsIPv4) continue;
      if (p.Dest == e.port && (p.Source & e.portMask) == 0 &&
          sameAddress(e, p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3))
        return true;
      if (p.Source == e.port && (p.Dest & e.portMask) == 0 &&
          sameAddress(e, p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3))
        return true;
    }
    return false;
  }

 private:
  static constexpr int kDltEthernet = 1;
  static bool sameAddress(const TcpEndpoint& e, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    if (e.v4) return e.addr[0] == w0;
    return e.addr[0] == w0 && e.addr[1] == w1 && e.addr[2] == w2 && e.addr[3] == w3;
  }

  std::vector<TcpEndpoint> endpoints_;
};

}  // namespace zurid::capture
