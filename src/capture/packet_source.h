#pragma once
// TcpPacketGenerator: the narrow interface through which the connection sniffer reads packets.
// The libpcap adaptor (capture/pcap.h) is the production source; tests supply their own.
#include <cstdint>
#include <functional>
#include <string>

#include "capture/endpoint_filter.h"
#include "capture/stat.h"
#include "capture/tcp_packet.h"
#include "util/error.h"

namespace zurid::capture {

// The consumer of a capture loop; returning true stops the loop after the current packet.
// In the allocation-free loop the record (and its payload) is only valid during the call:
// a consumer that keeps the packet copies it with Clone or Save.
using PacketCallback = std::function<bool(TcpPacket&)>;

// The error GetPacket returns at the end of a capture file (or when the capture fails).
inline constexpr const char* kEOF = "EOF";

class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;

  // Interrupts the running capture loop; callable from any thread, also from inside the callback.
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  // The link-layer type of the capture.
  virtual int32_t Datalink() = 0;
  // The next TCP packet (non-TCP frames and read timeouts are skipped); an owned record whose
  // payload may still borrow the capture buffer until the next read.
  virtual util::Result<TcpPacket> GetPacket() = 0;
  virtual util::Result<Stat> GetStats() = 0;
  // count 0: until the loop is broken or the capture ends. A fresh record per packet.
  virtual void LoopWithCallback(int count, PacketCallback callback) = 0;
  // As LoopWithCallback, decoding every frame into one reused record.
  virtual void LoopWithCallbackAllocless(int count, PacketCallback callback) = 0;
  virtual util::Result<void> Setfilter(const std::string& expression) = 0;
  // What the next Setfilter's expression keeps, as endpoints: a source that would run the
  // expression's program in user space may check these instead (a live capture leaves the
  // filter to the kernel and ignores them).
  virtual void KeepEndpoints(EndpointFilter /*endpoints*/) {}  // NOLINT(performance-unnecessary-value-param)
};

}  // namespace zurid::capture
