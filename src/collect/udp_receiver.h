#pragma once
// Stands in for the aggregator: reads the agent's datagrams (text lines or the binary list of
// observations), folds them into per-second rows and hands finished seconds to the writer.
#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "collect/collector.h"
#include "collect/points.h"
#include "net/socket.h"
#include "util/error.h"

namespace zurid::collect {

// Folds datagrams into rows; the part of the receiver that does not touch a socket.
class DatagramSink {
 public:
  explicit DatagramSink(BadInput& bad) : bad_(bad) {}
  // One datagram received in second `arrival`; false when it was bad (and counted).
  bool Add(std::string_view datagram, uint32_t arrival);
  // Rows of seconds below `before` (everything with UINT32_MAX).
  Batch Take(uint32_t before);
  uint64_t Datagrams() const { return datagrams_; }

 private:
  BadInput& bad_;
  PointTable table_;
  std::vector<Obs> scratch_;
  uint64_t datagrams_ = 0;
};

class UdpReceiver {
 public:
  // Binds "host:port" (port 0: any free one).
  static util::Result<std::unique_ptr<UdpReceiver>> Listen(std::string_view address, Writer& writer,
                                                           BadInput& bad);
  ~UdpReceiver();
  int Port() const { return port_; }
  // Datagrams read so far (good and bad).
  uint64_t Received() const { return received_.load(std::memory_order_relaxed); }
  void Start();
  // Stops reading, hands everything held to the writer.
  void Stop();

 private:
  UdpReceiver(net::Socket sock, int port, Writer& writer, BadInput& bad)
      : sock_(std::move(sock)), port_(port), writer_(writer), sink_(bad) {}
  void run();
  net::Socket sock_;
  int port_;
  Writer& writer_;
  DatagramSink sink_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread task_;
};

}  // namespace zurid::collect
