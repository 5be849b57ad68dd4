// Frame decoder over arbitrary bytes. Input: one byte choosing the link-layer type, one byte of
// flags, then the frame. The frame is copied into a buffer of exactly its size so that any
// read past the captured bytes is caught. A decoded frame is also judged by the capture
// filter's endpoints and by libpcap's compiled program of the same filter: they must agree.
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "capture/endpoint_filter.h"
#include "capture/tcp_packet.h"

using zurid::capture::TcpPacket;

namespace {

// 10.0.0.5:5432 with one client port in 8, and [::1]:5432, as the sniffer builds them.
constexpr const char* kFilter =
    "(ip6 or ip) and tcp and ((dst host 10.0.0.5 and dst port 5432 and tcp[1]&7=0) or (src host 10.0.0.5 "
    "and src port 5432 and tcp[3]&7=0) or (dst host ::1 and dst port 5432) or (src host ::1 and src port "
    "5432))";

const zurid::capture::EndpointFilter& endpoints() {
  static const uint8_t v4[4] = {10, 0, 0, 5};
  static const uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const zurid::capture::EndpointFilter f(
      {zurid::capture::TcpEndpoint::Of(v4, 5432, 7), zurid::capture::TcpEndpoint::Of(v6, 5432, 0)});
  return f;
}

// The filter's program for a link-layer type, compiled once.
const bpf_program& program(int linkType) {
  static bpf_program progs[256];
  static bool made[256];
  bpf_program& p = progs[linkType & 0xff];
  if (!made[linkType & 0xff]) {
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    if (pcap_compile(dead, &p, kFilter, 1, PCAP_NETMASK_UNKNOWN) != 0) __builtin_trap();
    pcap_close(dead);
    made[linkType & 0xff] = true;
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int kLinkTypes[] = {0, 1, 113, 228};
  const int linkType = kLinkTypes[data[0] % 4];
  const bool truncated = data[1] & 1;
  data += 2;
  size -= 2;

  std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(frame.get(), data, size);
  std::span<const uint8_t> bytes(frame.get(), size);

  pcap_pkthdr h{};
  h.ts.tv_sec = 1;
  h.caplen = static_cast<bpf_u_int32>(size);
  h.len = h.caplen + (truncated ? 1 : 0);

  TcpPacket p;
  bool ok = zurid::capture::NewPacketAllocless(h, bytes, linkType, p);
  if (truncated && ok) __builtin_trap();  // truncated captures are never decoded
  if (ok) {
    // The payload must lie inside the frame.
    if (!p.Payload.empty() && (p.Payload.data() < bytes.data() ||
                               p.Payload.data() + p.Payload.size() > bytes.data() + bytes.size()))
      __builtin_trap();
    volatile size_t n = p.GetSrc().size() + p.GetDst().size();
    (void)n;
    // libpcap compiles "ip6" over BSD loopback as this system's address family, which a BSD
    // capture never holds: the program judges such a frame with that family instead.
    std::unique_ptr<uint8_t[]> judged(new uint8_t[size]);
    std::memcpy(judged.get(), frame.get(), size);
    if (linkType == 0 && !p.IsIPv4) {
      const uint32_t family = AF_INET6;
      std::memcpy(judged.get(), &family, sizeof family);
    }
    const bool kept = pcap_offline_filter(&program(linkType), &h, judged.get()) != 0;
    if (endpoints().Keeps(bytes, linkType, p) != kept) __builtin_trap();
    TcpPacket c = p.Clone();
    if (c.Payload.size() != p.Payload.size() ||
        (!c.Payload.empty() && std::memcmp(c.Payload.data(), p.Payload.data(), c.Payload.size()) != 0))
      __builtin_trap();
  }
  return 0;
}
