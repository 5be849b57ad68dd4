// Feeds a script of segments (direction, flags, sequence, acknowledgement, payload) through one
// connection's reassembly, with a handler that reads the streams through the stream reader the
// way a protocol decoder does: framed messages, saved positions, trimming, searches.
//
// Input: byte 0 = settings (bit 0 reporting incomplete payload, bit 1 responses captured,
// bits 2-4 stream length limit 0..7, bit 5 sequence numbers that wrap at 2^32 within the
// script); then per segment: flags byte (bit 0 client→server,
// bit 1 SYN, bit 2 FIN), seq offset (2 bytes), ack offset (2 bytes), payload length (1 byte,
// mod 48), payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "capture/tcp_packet.h"
#include "log/log.h"
#include "tcp/connection.h"
#include "tcp/reassembly_stats.h"
#include "tcp/tcp_reader.h"
#include "util/panic.h"

using namespace zurid;
using namespace zurid::tcp;

namespace {

// Messages: 1 type byte, 1 length byte (covering the body), body. Type 'C' bodies are
// zero-terminated strings, type 'M' bodies end with "\r\n".
class ReadingHandler : public TcpConnectionHandler {
 public:
  void OnClear() override { saved_[0].Reset(), saved_[1].Reset(); }
  void OnReset() override {}
  bool OnRequest(util::Time, TcpReader* r) override { return consume(0, r); }
  bool OnResponse(util::Time, TcpReader* r) override { return consume(1, r); }

 private:
  bool consume(int dir, TcpReader* r) {
    if (!r) {
      saved_[dir].Reset();
      return false;
    }
    r->Load(saved_[dir]);  // may be stale after a discard: the reader refuses it
    auto stats = r->PayloadStats();
    if (stats.readableBytes != r->RemainingBytes()) std::abort();
    (void)r->GetFirstGapOffset();
    (void)r->GetOrigin();
    for (;;) {
      uint8_t hdr[2];
      if (r->Peek(hdr).eof) break;
      if (!r->CanSkip(2 + hdr[1])) break;
      r->Skip(2);
      Offset body = r->Save();
      if (hdr[0] == 'C') {
        auto s = r->ReadCString(false);
        r->Load(body);
        (void)s;
      } else if (hdr[0] == 'M') {
        static const uint8_t crlf[] = {'\r', '\n'};
        auto s = r->ReadMultiBytes(crlf);
        r->Load(body);
        (void)s;
      } else if (hdr[0] == 'I') {
        (void)r->ReadUnsignedInt_le(hdr[1]);
        r->Load(body);
      } else if (hdr[0] == 'B') {
        (void)r->ReadBytes(0xFF);
        r->Load(body);
        (void)r->SkipBytes(0xFE);
        r->Load(body);
      }
      std::vector<uint8_t> buf(hdr[1]);
      if (r->Read(buf).eof) std::abort();  // CanSkip promised these bytes
    }
    saved_[dir] = r->TrimAndSave();
    if (r->RemainingBytes() == 0 && saved_[dir].packetOffset > 0) {
      r->Clear();
      saved_[dir].Reset();
      return true;
    }
    return false;
  }
  Offset saved_[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zurid::log::SetLevel(zurid::log::DISABLED);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const bool report = data[0] & 1;
  const bool captureResponses = data[0] & 2;
  ReassemblyConfig cfg;
  cfg.streamLengthLimit = (data[0] >> 2) & 7;
  // Offsets span 64 KiB: from this base they cross the wrap of the sequence space.
  const uint32_t base = data[0] & 0x20 ? 0xFFFF8000u : 1000u;
  auto conn = std::make_unique<TcpConnection>(1, std::make_unique<ReadingHandler>(), &cfg);
  size_t i = 1;
  int64_t ms = 0;
  std::vector<uint8_t> payload;
  while (i + 6 <= size) {
    const uint8_t f = data[i];
    capture::TcpPacket p;
    p.IsRequest = f & 1;
    p.Flags = capture::ACK | (f & 2 ? capture::SYN : 0) | (f & 4 ? capture::FIN : 0);
    p.Seq = base + (uint32_t(data[i + 1]) << 8 | data[i + 2]);
    p.AckSeq = base + (uint32_t(data[i + 3]) << 8 | data[i + 4]);
    size_t len = data[i + 5] % 48;
    i += 6;
    len = std::min(len, size - i);
    // A fresh buffer per segment, freed after the call: whatever is kept must be a copy.
    payload.assign(data + i, data + i + len);
    i += len;
    p.Payload = {payload.data(), payload.size()};
    p.Timestamp = util::Time(std::chrono::milliseconds(++ms));
    try {
      if (p.Flags & capture::FIN) {
        conn->close(report);
        conn = std::make_unique<TcpConnection>(1, std::make_unique<ReadingHandler>(), &cfg);
      } else {
        conn->pushPacket(p, report, captureResponses);
      }
    } catch (const util::Panic&) {
      // The connection's processing ends; the sniffer would drop it and start afresh.
      conn->close(report);
      conn = std::make_unique<TcpConnection>(1, std::make_unique<ReadingHandler>(), &cfg);
    }
    std::fill(payload.begin(), payload.end(), 0xAA);
    payload.clear();
    payload.shrink_to_fit();
    if (cfg.streamLengthLimit > 0 && (conn->request.packets.size() > size_t(cfg.streamLengthLimit) ||
                                      conn->response.packets.size() > size_t(cfg.streamLengthLimit)))
      std::abort();
    // What a stream holds is in order and never holds a byte twice (overlaps are cut), and its
    // byte count is right.
    for (const TcpStream* s : {&conn->request, &conn->response}) {
      int64_t bytes = 0;
      for (size_t k = 0; k < s->packets.size(); k++) {
        bytes += int64_t(s->packets[k].Payload.size());
        if (k > 0) {
          const auto& a = s->packets[k - 1];
          if (seqAfter(a.Seq + uint32_t(a.Payload.size()), s->packets[k].Seq)) std::abort();
        }
      }
      if (bytes != s->bytes) std::abort();
    }
  }
  conn->close(report);
  return 0;
}
