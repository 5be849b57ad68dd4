#pragma once
// What the connection sniffer, the per-connection reassembly and every protocol handler share:
// the 64-bit key naming a connection by its client endpoint, the connection events, the
// processing modes, and the handler interface with its factory.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "capture/tcp_packet.h"
#include "util/deadline.h"
#include "util/metric_agent_data.h"

namespace zurid::tcp {

class TcpReader;

// (client address folded to 48 bits) << 16 | client port. The server endpoint is not part of it.
using TcpConnectionKey = uint64_t;

// Folds a 16-byte IPv6 address into 48 bits; the result's most significant byte comes first:
// b0^b6^b10, b1^b7^b11, b2^b8^b12, b3^b9^b13, (b6+b7)^b4^b14, (b8+b9)^b5^b15.
uint64_t ipv6hash48(std::span<const uint8_t, 16> b);
// The same from the four address words of a TcpPacket (bytes in wire order).
uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

// The 48-bit address form: an IPv4 address's four bytes with the first byte least significant,
// or ipv6hash48 of a 16-byte address. Other lengths give 0.
uint64_t addr48(std::span<const uint8_t> addr);

inline TcpConnectionKey makeKey(uint64_t addr48v, uint16_t port) { return addr48v << 16 | port; }
// The key of a packet's source or destination endpoint.
TcpConnectionKey srcKey(const capture::TcpPacket& p);
TcpConnectionKey dstKey(const capture::TcpPacket& p);

// Connection events reported by the sniffer.
enum ConnectionState : int32_t {
  ConnectionOpened = 1,   // added to the table
  ConnectionClosed = 2,   // FIN or RST seen
  ConnectionEvicted = 3,  // least recently used, removed to make room
};

// How a connection's segments are processed.
enum CapSyncMode : uint8_t {
  CapSyncModeSync = 0,   // on the capture thread
  CapSyncModeAsync = 1,  // off the capture thread from creation
  CapSyncModeAuto = 2,   // off the capture thread once a message had to be kept incomplete
};
inline constexpr std::array<std::pair<std::string_view, CapSyncMode>, 3> CapSyncModeMap{{
    {"sync", CapSyncModeSync},
    {"async", CapSyncModeAsync},
    {"auto", CapSyncModeAuto},
}};
std::optional<CapSyncMode> ParseCapSyncMode(std::string_view text);

// The protocol handler of one connection. Called only from the connection's processing context,
// never concurrently for one connection. A handler may throw: the connection's processing
// catches it, logs it and ends that connection only.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // The connection ended, is reused (SYN) or its stream was restarted: forget everything.
  virtual void OnClear() = 0;
  // Connection metadata handed over at the start of a turn (by value: handlers keep it).
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual void OnConninfo(std::shared_ptr<const util::MetricAgentData> /*info*/) {}
  // Client data is readable through `reader` (the request stream). True: dealt with, the
  // buffered packets may be dropped; false: a message is incomplete, call again with more.
  // A null reader means request data was dropped or ended.
  virtual bool OnRequest(util::Time ts, TcpReader* reader) = 0;
  // A new exchange begins: reset per-exchange state, keep what is known about the connection.
  virtual void OnReset() = 0;
  // As OnRequest for server data; a null reader when responses are not captured or were dropped.
  virtual bool OnResponse(util::Time ts, TcpReader* reader) = 0;
};

using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace zurid::tcp
