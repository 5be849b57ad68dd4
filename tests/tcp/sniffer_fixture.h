#pragma once
// Test support for the sniffer: a packet source that replays scripted segments through one
// reused record (as the capture loop does), and packet builders.
#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/packet_source.h"
#include "capture/tcp_packet.h"

namespace zurid::tcp::testing {

struct Endpoint {
  std::string ip;
  uint16_t port;
};

inline void SetAddr(const std::string& ip, bool& isV4, uint32_t& w0, uint32_t& w1, uint32_t& w2,
                    uint32_t& w3) {
  uint8_t b[16] = {};
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
    isV4 = true;
  } else {
    inet_pton(AF_INET6, ip.c_str(), b);
    isV4 = false;
  }
  std::memcpy(&w0, b, 4);
  std::memcpy(&w1, b + 4, 4);
  std::memcpy(&w2, b + 8, 4);
  std::memcpy(&w3, b + 12, 4);
  if (isV4) w1 = w2 = w3 = 0;
}

struct Frame {
  capture::TcpPacket pkt;
  std::string payload;
};

// A segment from `src` to `dst`, captured at `ms` milliseconds.
inline Frame Seg(const Endpoint& src, const Endpoint& dst, uint16_t flags, uint32_t seq, uint32_t ack,
                 std::string payload, int64_t ms) {
  Frame f;
  SetAddr(src.ip, f.pkt.IsIPv4, f.pkt.SrcAddr0, f.pkt.SrcAddr1, f.pkt.SrcAddr2, f.pkt.SrcAddr3);
  SetAddr(dst.ip, f.pkt.IsIPv4, f.pkt.DstAddr0, f.pkt.DstAddr1, f.pkt.DstAddr2, f.pkt.DstAddr3);
  f.pkt.Source = src.port;
  f.pkt.Dest = dst.port;
  f.pkt.Flags = flags;
  f.pkt.Seq = seq;
  f.pkt.AckSeq = ack;
  f.pkt.Timestamp = util::Time(std::chrono::milliseconds(ms));
  f.payload = std::move(payload);
  return f;
}

class FakeSource : public capture::TcpPacketGenerator {
 public:
  explicit FakeSource(std::vector<Frame> frames, bool blockAtEnd = false)
      : frames_(std::move(frames)), blockAtEnd_(blockAtEnd) {}

  void BreakLoop() override {
    std::lock_guard lk(mu_);
    broken_ = true;
    cv_.notify_all();
  }
  void Close() override {
    if (closedOut) *closedOut = true;
  }
  int32_t Datalink() override { return 1; }
  util::Result<capture::TcpPacket> GetPacket() override { return util::Fail(capture::kEOF); }
  util::Result<capture::Stat> GetStats() override {
    capture::Stat s;
    s.Captured = delivered.load();
    return s;
  }
  void LoopWithCallback(int count, capture::PacketCallback cb) override {
    LoopWithCallbackAllocless(count, cb);
  }
  void LoopWithCallbackAllocless(int, capture::PacketCallback cb) override {
    capture::TcpPacket rec;
    std::string buf;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (beforeFrame) beforeFrame(i);
      {
        std::lock_guard lk(mu_);
        if (broken_) return;
      }
      rec = f.pkt;
      buf = f.payload;
      rec.Payload = {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()};
      delivered++;
      if (cb(rec)) return;
      std::fill(buf.begin(), buf.end(), '#');  // the capture buffer is reused
    }
    std::unique_lock lk(mu_);
    looping = true;
    cv_.notify_all();
    if (blockAtEnd_) cv_.wait(lk, [&] { return broken_; });
  }
  util::Result<void> Setfilter(const std::string& e) override {
    filter = e;
    return {};
  }
  // Waits until every frame was delivered (the loop then idles when blocking at the end).
  void WaitDelivered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return looping; });
  }

  std::string filter;
  // The sniffer destroys its source when it ends: a flag owned by the test reports the close.
  std::atomic<bool>* closedOut = nullptr;
  std::atomic<uint32_t> delivered{0};
  // Called on the capture thread before frame i is delivered.
  std::function<void(size_t i)> beforeFrame;

 private:
  std::vector<Frame> frames_;
  bool blockAtEnd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool broken_ = false;
  bool looping = false;
};

}  // namespace zurid::tcp::testing
