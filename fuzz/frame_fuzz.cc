// Frame decoder over arbitrary bytes. Input: one byte choosing the link-layer type, one byte of
// flags, then the frame. The frame is copied into a buffer of exactly its size so that any
// read past the captured bytes is caught.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "capture/tcp_packet.h"

using zurid::capture::TcpPacket;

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
    TcpPacket c = p.Clone();
    if (c.Payload.size() != p.Payload.size() ||
        (!c.Payload.empty() && std::memcmp(c.Payload.data(), p.Payload.data(), c.Payload.size()) != 0))
      __builtin_trap();
  }
  return 0;
}
