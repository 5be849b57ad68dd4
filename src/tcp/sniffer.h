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
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/packet_source.h"
#include "capture/stat.h"
#include "tcp/address.h"
#include "tcp/connection.h"
#include "tcp/handler.h"
#include "tcp/index_list.h"
#include "util/chan.h"
#include "util/deadline.h"
#include "util/error.h"

namespace zurid::tcp {

// Set to 1 when a request / response segment with payload is seen; the watchdog resets them.
extern std::atomic<uint64_t> sniffedRequest;
extern std::atomic<uint64_t> sniffedResponse;

// Settings fixed at start-up that the sniffer and the reassembly read.
struct SnifferOptions {
  bool supportIPv6 = false;
  bool captureResponses = true;
  uint8_t captureSubsampling = 0;  // capture one client port in 2^n (IPv4 only); above 8 is 8
  bool reportIncompletePayload = false;
  CapSyncMode syncMode = CapSyncModeSync;
  ReassemblyConfig reassembly;     // stream length limit, bulk timeouts
  ProcessorPool* pool = nullptr;   // workers of the off-capture modes; nullptr: the default pool
};

using ConnectionEventChan = util::Chan<ConnectionState>;
using DurationChan = util::Chan<util::Duration>;

// The capture filter for these endpoints: one client port in 2^subsampling for IPv4 servers.
std::string buildCaptureFilter(const std::vector<TCPAddr>& bindings, uint8_t captureSubsampling);

void nukeAllSniffers();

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
  // (up to 5 s) for their processing. Ending one sniffer ends all others.
  void Run(int maxConnections);
  // Capture statistics while running; error "EOF" otherwise.
  util::Result<capture::Stat> GetPacketStats();

  const std::string& Device() const { return device_; }
  const std::vector<TCPAddr>& Bindings() const { return bindings_; }
  const std::string& Filter() const { return filter_; }
  // Connections in the table (takes the lock).
  size_t ConnectionCount() const;
  int32_t ActiveAsyncConns() const;

  // Wraps an open packet source: bindings for `device`, filter installed. On a filter failure
  // the source is closed. Used by the constructors below and by tests.
  static util::Result<std::unique_ptr<TcpConnectionSniffer>> setup(
      std::unique_ptr<capture::TcpPacketGenerator> handle, const std::string& bindingsRaw, const std::string& device,
      const SnifferOptions& opts, std::shared_ptr<DurationChan> synResponseChan,
      TcpConnectionHandlerFactory handlerFactory);

 private:
  friend void nukeAllSniffers();
  struct shared;
  TcpConnectionSniffer() = default;
  void onPacket(capture::TcpPacket& p);
  void dispatch(tcpConnection& c, capture::TcpPacket& p);
  void evictLocked(std::unique_lock<std::mutex>& lk, tcpConnectionKey key);
  void dropFailed(tcpConnection& c, const char* what);
  void sendEvent(ConnectionState s);
  void closeAll();

  std::shared_ptr<shared> sh_;  // table and usage list, shared with processing tasks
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
util::Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(const std::string& dumpfile,
                                                                      const std::string& bindings,
                                                                      const SnifferOptions& opts,
                                                                      std::shared_ptr<DurationChan> synResponseChan,
                                                                      TcpConnectionHandlerFactory handlerFactory);

// Breaks the capture loop of every running sniffer.
void nukeAllSniffers();
// Devices of the running sniffers (tests, diagnostics).
std::vector<std::string> runningSnifferDevices();

// The one way this package ends the process (status 0 exits of the watchdog). Tests replace
// it; an empty function restores the default, which flushes standard streams and exits at once.
void SetProcessExit(std::function<void(int)> fn);
void processExit(int code);

}  // namespace zurid::tcp
