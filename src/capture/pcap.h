#pragma once
// Pcap: one libpcap capture of a live device or a capture file, and LibpcapTcpPacketGenerator,
// the adaptor through which the connection sniffer uses it.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/endpoint_filter.h"
#include "capture/packet_source.h"
#include "capture/stat.h"
#include "capture/tcp_packet.h"
#include "util/error.h"

struct pcap;

namespace zurid::capture {

class PcapFileReader;

// Read timeouts below this are raised to it when a live device is opened.
inline constexpr int32_t minSnifferTimeout = 10;

// Device names are the interface names on this platform: used as given.
std::string canonicDevice(const std::string& device);

class Pcap {
 public:
  Pcap();
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  // A live capture, created but not active: configure it with the setters, then Activate.
  static util::Result<std::unique_ptr<Pcap>> Create(const std::string& device);
  // A capture file, opened.
  static util::Result<std::unique_ptr<Pcap>> OpenOffline(const std::string& fileName);

  util::Result<void> OpenFile();
  // Opens Device live in one step with Snaplen, Promisc and Timeout.
  util::Result<void> Open();

  util::Result<void> SetSnaplen(int32_t n);
  util::Result<void> SetPromisc(bool on);
  util::Result<void> SetTimeout(int32_t ms);
  util::Result<void> SetBufferSize(int32_t bytes);
  util::Result<void> Activate();

  // Ends the capture; serialised with BreakLoop by the handle's mutex. Calling it again is harmless.
  void Close();
  int32_t Datalink();
  util::Error GetErr();
  // Compiles and installs a BPF filter; on success the expression is appended to Filters.
  // A capture file's handle given the filter's endpoints (KeepEndpoints) compiles the
  // expression but keeps the endpoints' packets itself instead of running the program.
  util::Result<void> Setfilter(const std::string& expression);
  // What the next Setfilter's expression keeps, as endpoints (see EndpointFilter).
  void KeepEndpoints(EndpointFilter f) { endpoints = std::move(f); }

  // Runs pcap_loop (count 0: until broken or the end of the capture); each TCP packet goes to
  // `callback`, whose true result stops the loop after that packet. An exception thrown by the
  // callback stops the loop and is rethrown here.
  void LoopWithCallback(int count, PacketCallback callback);
  // Same, decoding every frame into the handle's own Packet record: nothing allocated per frame.
  void LoopWithCallbackAllocless(int count, PacketCallback callback);
  // Makes the running loop return soon; callable from any thread, also from inside the callback.
  // A break requested while no loop runs makes the next loop return at once.
  void BreakLoop();
  void DelayBreakLoop(int seconds);

  // One pcap_next_ex read: (packet, 1) for a TCP frame, (empty, 0) for any other frame, and
  // (empty, status) for libpcap's 0 timeout, -1 error, -2 end of file.
  std::pair<TcpPacket, int32_t> NextEx2();
  util::Result<Stat> Getstats();

  std::string FileName;
  std::string Device;
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;
  std::vector<std::string> Filters;
  TcpPacket Packet;

  // Frames handed to the decoder, TCP or not. Written by the capture thread only.
  uint32_t PacketCount() const { return pktCnt.load(std::memory_order_relaxed); }
  bool IsOpen() const { return cptr != nullptr; }

 private:
  static void trampoline(unsigned char* user, const struct pcap_pkthdr* h, const unsigned char* bytes);
  static void trampolineAllocless(unsigned char* user, const struct pcap_pkthdr* h,
                                  const unsigned char* bytes);
  void runLoop(int count, PacketCallback callback, bool allocless);
  void countFrame() { pktCnt.store(pktCnt.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  int32_t linkType();
  // Whether a decoded frame passes the filter this handle checks itself (always, without one).
  bool kept(std::span<const uint8_t> frame, const TcpPacket& p) {
    return !filterHere ||
           endpoints->Keeps(frame, linkType(), p);  // NOLINT(bugprone-unchecked-optional-access)
  }

  // A capture file this handle reads itself (see PcapFileReader): when libpcap has no program
  // of ours to run on it.
  bool readsItself() const { return fileReader && !bpfInstalled; }

  PacketCallback loopCallback;
  std::unique_ptr<PcapFileReader> fileReader;
  bool bpfInstalled = false;
  std::atomic<bool> breakRequested{false};  // for the loop over fileReader
  std::optional<EndpointFilter> endpoints;
  bool filterHere = false;  // the filter is checked here, not by a BPF program
  int32_t datalinkType = -1;
  std::atomic<pcap*> cptr{nullptr};
  // The read buffer of a capture file's stream. The handle owns the stream and is closed in
  // the destructor's body, before this member goes.
  std::unique_ptr<char[]> fileBuffer;
  std::atomic<uint32_t> pktCnt{0};
  std::exception_ptr loopError;
  std::mutex m;
};

// Opens a live device: timeout raised to minSnifferTimeout, then create, buffer size, snapshot
// length, promiscuous mode (failure only logged), timeout, activate. A failing step is logged
// as a warning with its label and the half-opened capture closed.
util::Result<std::unique_ptr<Pcap>> customPcapOpenLive(const std::string& device, int32_t bufferSize,
                                                       int32_t snaplen, bool promisc, int32_t timeoutMs);

class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<Pcap> handle) : h_(std::move(handle)) {}

  void BreakLoop() override { h_->BreakLoop(); }
  void Close() override { h_->Close(); }
  int32_t Datalink() override { return h_->Datalink(); }
  util::Result<TcpPacket> GetPacket() override;
  util::Result<Stat> GetStats() override { return h_->Getstats(); }
  void LoopWithCallback(int count, PacketCallback cb) override { h_->LoopWithCallback(count, std::move(cb)); }
  void LoopWithCallbackAllocless(int count, PacketCallback cb) override {
    h_->LoopWithCallbackAllocless(count, std::move(cb));
  }
  util::Result<void> Setfilter(const std::string& e) override { return h_->Setfilter(e); }
  void KeepEndpoints(EndpointFilter f) override { h_->KeepEndpoints(std::move(f)); }

  util::Result<void> Activate() { return h_->Activate(); }
  void DelayBreakLoop(int seconds) { h_->DelayBreakLoop(seconds); }
  util::Error GetErr() { return h_->GetErr(); }
  std::pair<TcpPacket, int32_t> NextEx2() { return h_->NextEx2(); }
  util::Result<void> Open() { return h_->Open(); }
  util::Result<void> OpenFile() { return h_->OpenFile(); }
  util::Result<void> SetBufferSize(int32_t n) { return h_->SetBufferSize(n); }
  util::Result<void> SetPromisc(bool on) { return h_->SetPromisc(on); }
  util::Result<void> SetSnaplen(int32_t n) { return h_->SetSnaplen(n); }
  util::Result<void> SetTimeout(int32_t ms) { return h_->SetTimeout(ms); }
  util::Result<Stat> Getstats() { return h_->Getstats(); }

  Pcap& Handle() { return *h_; }

 private:
  std::unique_ptr<Pcap> h_;
};

}  // namespace zurid::capture
