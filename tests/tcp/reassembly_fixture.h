/*
 * Turns handler calls into lines of text and scripted segments into packets, so that a test can
 * compare a whole conversation with a list of strings. MakePacket builds the packet a connection
 * is given, the connection calls its RecordingHandler, and each call appends one line to a log the
 * test owns. The log must outlive the handler, which keeps a bare pointer to it. FakeOwner counts
 * the starts, ends and removals of asynchronous connections.
 */
#pragma once
// Test support for reassembly: a handler that records every call, and segment builders.
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "capture/tcp_packet.h"
#include "tcp/connection.h"
#include "tcp/handler.h"
#include "tcp/tcp_reader.h"

namespace zurid::tcp::testing {

// Records every call. Messages end with ';': a reader whose readable bytes end with ';' is
// consumed (the stream cleared or trimmed), otherwise the message is incomplete (false).
class RecordingHandler : public TcpConnectionHandler {
 public:
  explicit RecordingHandler(std::vector<std::string>* log, std::mutex* mu = nullptr) : log_(log), mu_(mu) {}
  void OnClear() override { add("Clear"); }
  void OnReset() override { add("Reset"); }
  bool OnRequest(util::Time ts, TcpReader* r) override { return data("Req", ts, r); }
  bool OnResponse(util::Time ts, TcpReader* r) override { return data("Resp", ts, r); }
  bool throwOnData = false;

 private:
  bool data(const char* what, util::Time ts, TcpReader* r) {
    if (!r) {
      add(fmt::format("{}(nil)", what));
      return false;
    }
    std::string bytes(r->RemainingBytes(), '\0');
    auto res = r->Read({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
    bytes.resize(res.n);
    add(fmt::format("{}@{} {}", what,
                    std::chrono::duration_cast<std::chrono::milliseconds>(ts.time_since_epoch()).count(),
                    bytes));
    // Thrown after the call was logged and before the reader is cleared.
    if (throwOnData) throw std::runtime_error("handler failed on purpose");
    if (bytes.empty() || bytes.back() != ';') return false;
    r->Clear();
    return true;
  }
  // A null mutex suits handlers that run on the test's own thread; when worker threads log, the
  // test must read the log under the same mutex.
  void add(std::string s) {
    if (mu_) {
      std::lock_guard lk(*mu_);
      log_->push_back(std::move(s));
    } else {
      log_->push_back(std::move(s));
    }
  }
  std::vector<std::string>* log_;
  std::mutex* mu_;
};

// One scripted segment: 'C' client→server or 'S' server→client.
struct Seg {
  char dir;
  uint32_t seq;
  uint32_t ack;
  std::string payload;
  uint16_t flags = capture::ACK;
};

// The payload points into `storage`, so the packet is valid only until `storage` changes or dies;
// clone it to keep it longer, as the queueing tests do.
inline capture::TcpPacket MakePacket(const Seg& s, std::string& storage, int64_t ms) {
  capture::TcpPacket p;
  p.IsRequest = s.dir == 'C';
  p.Seq = s.seq;
  p.AckSeq = s.ack;
  p.Flags = s.flags;
  p.Source = p.IsRequest ? 40000 : 5432;
  p.Dest = p.IsRequest ? 5432 : 40000;
  p.Timestamp = util::Time(std::chrono::milliseconds(ms));
  storage = s.payload;
  p.Payload = {reinterpret_cast<const uint8_t*>(storage.data()), storage.size()};
  return p;
}

class FakeOwner : public ConnectionOwner {
 public:
  void asyncStarted() override { active++; }
  void asyncFinished() override { active--; }
  void forgetConnection(TcpConnection&) override { forgotten++; }
  std::string device() const override { return "testdev"; }
  std::atomic<int> active{0}, forgotten{0};
};

}  // namespace zurid::tcp::testing
