#pragma once
// The decoder as the TCP layer sees it: a connection handler over the stream reader, and the
// factory that gives each new connection a fresh decoder putting its events to a shared sink.
#include <memory>

#include "pgsql/connection_state.h"
#include "tcp/handler.h"
#include "tcp/tcp_reader.h"

namespace zurid::pgsql {

// MsgStream over the TCP stream reader of one call.
class TcpReaderStream final : public MsgStream {
 public:
  explicit TcpReaderStream(tcp::TcpReader& r) : r_(r) {}
  uint32_t RemainingBytes() override { return r_.RemainingBytes(); }
  bool HasBytes(uint32_t n) override { return r_.HasBytes(n); }
  std::span<const uint8_t> View() override { return r_.SegmentRest(); }
  void Advance(uint32_t n) override { r_.Advance(n); }
  bool ReadByte(uint8_t& out) override {
    auto b = r_.ReadByte();
    if (!b) return false;
    out = *b;
    return true;
  }
  bool Read(std::span<uint8_t> out) override { return !r_.Read(out).eof; }
  StreamOffset Save() override { return conv(r_.Save()); }
  void Load(StreamOffset o) override { r_.Load(tcp::Offset{o.packetIx, o.packetOffset}); }
  StreamOffset TrimAndSave() override { return conv(r_.TrimAndSave()); }
  void Clear() override { r_.Clear(); }
  std::string GetOrigin() override { return r_.GetOrigin(); }

 private:
  static StreamOffset conv(tcp::Offset o) { return {o.packetIx, o.packetOffset}; }
  tcp::TcpReader& r_;
};

class PostgreSQLHandler final : public tcp::TcpConnectionHandler {
 public:
  PostgreSQLHandler(EventSink* events, std::shared_ptr<const DecoderSettings> settings)
      : state_(events, std::move(settings)) {}

  void OnClear() override { state_.OnClear(); }
  bool OnRequest(util::Time ts, tcp::TcpReader* reader) override {
    if (!reader) return state_.OnRequest(ts, nullptr);
    TcpReaderStream s(*reader);
    return state_.OnRequest(ts, &s);
  }
  void OnReset() override { state_.OnReset(); }
  bool OnResponse(util::Time ts, tcp::TcpReader* reader) override {
    if (!reader) return state_.OnResponse(ts, nullptr);
    TcpReaderStream s(*reader);
    return state_.OnResponse(ts, &s);
  }

  PostgreSQLConnectionState& State() { return state_; }

 private:
  PostgreSQLConnectionState state_;
};

// Each call makes a fresh decoder whose events go to `events`, cleared before it is handed out.
tcp::TcpConnectionHandlerFactory NewHandlerFactory(EventSink* events,
                                                   std::shared_ptr<const DecoderSettings> settings);

}  // namespace zurid::pgsql
