#pragma once
// TcpConnectionSniffer: watches the PostgreSQL servers' TCP traffic on one capture device (or in
// one capture file). It builds the capture filter from the bindings, marks every segment as a
// request (client→server) or a response, keeps the table of client connections, creates a
// handler per new connection, feeds segments with data to the connection's reassembly, and
// closes connections on FIN/RST or when the table is full (least recently used first).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/endpoint_filter.h"
#include "capture/packet_source.h"
#include "capture/stat.h"
#include "tcp/address.h"
#include "tcp/connection.h"
#include "tcp/connection_table.h"
#include "tcp/handler.h"
#include "tcp/sniffer_registry.h"
#include "util/chan.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/index_list.h"

namespace zurid::tcp {

// Settings fixed at start-up that the sniffer and the reassembly read.
struct SnifferOptions {
  bool supportIPv6 = false;
  bool captureResponses = true;
  uint8_t captureSubsampling = 0;  // capture one client port in 2^n (IPv4 only); above 8 is 8
  bool reportIncompletePayload = false;
  CapSyncMode syncMode = CapSyncModeSync;
  ReassemblyConfig reassembly;    // stream length limit, bulk timeouts
  ProcessorPool* pool = nullptr;  // workers of the off-capture modes; nullptr: the default pool
  // The sniffers this one runs with (ending one ends all) and the traffic flags it sets;
  // nullptr: a registry of its own, for a sniffer that runs alone.
  SnifferRegistry* registry = nullptr;
};

using ConnectionEventChan = util::Chan<ConnectionState>;
using DurationChan = util::Chan<util::Duration>;

// The capture filter for these endpoints: one client port in 2^subsampling for IPv4 servers.
std::string buildCaptureFilter(const std::vector<TCPAddr>& bindings, uint8_t captureSubsampling);
// The same filter as endpoints, for a packet source that checks it without the BPF program.
capture::EndpointFilter captureEndpoints(const std::vector<TCPAddr>& bindings, uint8_t captureSubsampling);

class TcpConnectionSniffer {
 public:
  ~TcpConnectionSniffer();
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  void ReportIncompletePayload(bool enable) { opts_.reportIncompletePayload = enable; }
  void SetSyncMode(CapSyncMode mode) { opts_.syncMode = mode; }
  // Connection open/close notifications; set before Run. Sends wait when the queue is full.
  std::shared_ptr<ConnectionEventChan> ConnectionEvent;

  // Captures until the loop is broken or the file ends, then closes every connection and waits
  // (up to 5 s) for their processing. Ending one sniffer ends all others of its registry.
  void Run(int maxConnections);
  // Capture statistics while running (registered); error "EOF" otherwise.
  util::Result<capture::Stat> GetPacketStats();

  const std::string& Device() const { return device_; }
  const std::vector<TCPAddr>& Bindings() const { return bindings_; }
  const std::string& Filter() const { return filter_; }
  // Connections in the table.
  size_t ConnectionCount() const;
  int32_t ActiveAsyncConns() const;

  // Wraps an open packet source: bindings for `device`, filter installed. On a filter failure
  // the source is closed. Used by the constructors below and by tests.
  static util::Result<std::unique_ptr<TcpConnectionSniffer>> setup(
      std::unique_ptr<capture::TcpPacketGenerator> handle, const std::string& bindingsRaw,
      const std::string& device, const SnifferOptions& opts, std::shared_ptr<DurationChan> synResponseChan,
      TcpConnectionHandlerFactory handlerFactory);

 private:
  friend class SnifferRegistry;
  struct shared;
  TcpConnectionSniffer() = default;
  void capture(int maxConnections);
  void waitForProcessing();
  void breakLoop();
  void onPacket(capture::TcpPacket& p);
  TcpConnection* lookup(TcpConnectionKey key) const;
  TcpConnection* touch(TcpConnection& c, const capture::TcpPacket& p);
  TcpConnection* open(TcpConnectionKey key, const capture::TcpPacket& p);
  void dispatch(TcpConnection& c, capture::TcpPacket& p);
  // Takes the connection out of the table, closes it and reports `why`.
  void remove(TcpConnectionKey key, ConnectionState why);
  void dropForgotten();
  void shedLargest();
  void sendEvent(ConnectionState s);
  void closeAll();

  std::shared_ptr<shared> sh_;  // what the processing tasks share
  // The client connections and their order of use: the capture thread's alone.
  ConnectionTable connections_;
  std::optional<util::List> usage_;
  // While capturing (between the start of the run and its end) the usage list exists.
  util::List& usage() { return *usage_; }   // NOLINT(bugprone-unchecked-optional-access)
  std::atomic<size_t> connectionCount_{0};  // the table's size, for other threads
  SnifferRegistry* registry_ = nullptr;
  std::unique_ptr<SnifferRegistry> ownRegistry_;
  std::unique_ptr<capture::TcpPacketGenerator> handle_;
  SnifferOptions opts_;
  ProcessorPool* pool_ = nullptr;
  std::string bindingsRaw_;
  std::vector<TCPAddr> bindings_;
  std::vector<uint64_t> bindingMap_;
  std::string device_;
  std::string filter_;
  std::shared_ptr<DurationChan> synResponseChan_;
  TcpConnectionHandlerFactory handlerFactory_;
};

// Opens `device` live (not promiscuous) and sets the sniffer up. Errors:
// "Openlive(<device>) failed: <error>\n", "Error: No bindings match device <device>",
// "Error: setting filter [<filter>] failed: <error>".
util::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(
    const std::string& device, const std::string& bindings, int inbuflen, int snaplen, int timeout_ms,
    const SnifferOptions& opts, std::shared_ptr<DurationChan> synResponseChan,
    TcpConnectionHandlerFactory handlerFactory);

// Reads a capture file as the pseudo device "HVtestDEV". Error "OpenOffline(<file>) failed: <error>\n".
util::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(
    const std::string& dumpfile, const std::string& bindings, const SnifferOptions& opts,
    std::shared_ptr<DurationChan> synResponseChan, TcpConnectionHandlerFactory handlerFactory);

}  // namespace zurid::tcp
