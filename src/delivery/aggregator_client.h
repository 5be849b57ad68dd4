#pragma once
// Transport to the local aggregator: one datagram per SendMessage, nothing acknowledged,
// nothing retried.
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include "net/socket.h"
#include "util/error.h"

namespace zurid::delivery {

// Named apart from the API's client: two classes of one name in one namespace would share the
// inline members' symbols (their destructors), and the linker would keep only one of them.
class DatagramClient {
 public:
  virtual ~DatagramClient() = default;
  virtual void Close() = 0;
  virtual util::Result<void> SendMessage(std::string_view msg) = 0;
};

// The address that selects the in-memory client (text encoding only; used by tests and
// dry runs of the whole agent).
inline constexpr std::string_view kDummyClientAddress = "STA_test_dummy";

// UDP socket bound to an ephemeral local port, sending every message to one destination.
class UdpClient final : public DatagramClient {
 public:
  UdpClient(net::Socket sock, const sockaddr_storage& dst, socklen_t dstLen)
      : sock_(std::move(sock)), dst_(dst), dstLen_(dstLen) {}

  void Close() override;
  util::Result<void> SendMessage(std::string_view msg) override;

  // The resolved destination (for logs and tests).
  const sockaddr_storage& dst() const { return dst_; }

 private:
  net::Socket sock_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
};

// Collects every message in one process-wide buffer, each closed by a line feed.
class DummyClient final : public DatagramClient {
 public:
  void Close() override {}
  util::Result<void> SendMessage(std::string_view msg) override;
};

// What the in-memory client collected so far (a copy).
std::string DummyClientPayload();

// Opens a datagram socket for network ("udp", "udp4" or "udp6") on an ephemeral local port,
// then resolves address ("host:port", "[v6addr]:port") on that network.
util::Result<std::unique_ptr<UdpClient>> UDPClient(std::string_view network, std::string_view address);

// kDummyClientAddress gives the in-memory client (and empties its buffer); "udp", "udp4" and
// "udp6" a UDP client; any other network fails with "unsupported network type: " + network.
util::Result<std::unique_ptr<DatagramClient>> NewClient(std::string_view network, std::string_view address);

}  // namespace zurid::delivery
