#pragma once
// TcpReader: a read cursor over one direction of a connection's buffered segments, reading them
// as one byte sequence without copying them together. It only crosses from one segment into
// the next when the two are contiguous (same acknowledgement number, sequence numbers follow),
// so a handler never reads across a hole; running out of contiguous data is end-of-data, and
// the handler retries when more segments have come.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/tcp_packet.h"

namespace zurid::tcp {

// One direction's buffered segments, in sequence order. The other fields belong to reassembly.
// Segments enter and leave through the operations below, which keep `bytes` right.
struct TcpStream {
  std::vector<capture::TcpPacket> packets;
  uint32_t lastAck = 0;
  uint32_t lastSeq = 0;
  // What this direction has sent since its start was seen (its SYN, or the first segment
  // taken): [firstSeq, endSeq). Bytes in there that are not held any more were read.
  uint32_t firstSeq = 0;
  uint32_t endSeq = 0;
  bool knowEnd = false;
  // The front segment waits for the bytes between gapFrom and it (reordering), since gapSince.
  bool gapHeld = false;
  uint32_t gapFrom = 0;
  util::Time gapSince{};
  // Payload bytes of `packets`.
  int64_t bytes = 0;
  // Held segments at which an incomplete message is offered to the handler again.
  size_t offerAt = 0;

  void insert(size_t idx, const capture::TcpPacket& p) {
    packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(idx), p);
    bytes += static_cast<int64_t>(p.Payload.size());
  }
  void clear() {
    packets.clear();
    bytes = 0;
    gapHeld = false;
    offerAt = 0;
  }
  void eraseFront(size_t n) {
    n = std::min(n, packets.size());
    for (size_t i = 0; i < n; i++) bytes -= static_cast<int64_t>(packets[i].Payload.size());
    packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(n));
    if (packets.empty()) clear();
  }
  // Forgets where the stream stands (a new connection on the same endpoints, or lost track).
  void restart() {
    knowEnd = false;
    gapHeld = false;
  }
};

// A position: packet index and byte offset inside that packet's payload.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
  bool operator==(const Offset&) const = default;
};

// Count of bytes moved/copied and whether the data ran out (the end-of-file condition).
struct IoResult {
  uint32_t n = 0;
  bool eof = false;
  bool operator==(const IoResult&) const = default;
};

struct PayloadStatsResult {
  uint32_t totalPackets = 0;
  uint32_t readablePackets = 0;
  uint32_t readableBytes = 0;
  bool operator==(const PayloadStatsResult&) const = default;
};

class TcpReader {
 public:
  // A reader at the stream's start. Trimming through it changes the stream.
  explicit TcpReader(TcpStream& s) : s_(&s) {}

  // --- used by protocol decoders ---
  // Reads exactly buf.size() bytes. Short data: copies what there is, eof, and does not move.
  IoResult Read(std::span<uint8_t> buf);
  // One byte; nullopt (end of data) without moving when the contiguous run is used up.
  std::optional<uint8_t> ReadByte();
  // The unread bytes of the current segment: the first part of what RemainingBytes counts,
  // readable in place without copying. Empty at a segment's end even when the next one follows.
  std::span<const uint8_t> SegmentRest() const {
    if (ix_ >= s_->packets.size()) return {};
    auto p = s_->packets[ix_].Payload;
    return offset_ < p.size() ? p.subspan(offset_) : std::span<const uint8_t>{};
  }
  // Moves past n bytes of SegmentRest() (n no more than its size).
  void Advance(uint32_t n) { offset_ += n; }
  // Readable bytes from the position to the end of the contiguous run.
  uint32_t RemainingBytes() const { return PayloadStats().readableBytes; }
  // True when at least n bytes are readable from the position. Walks only as far as it needs:
  // a decoder asking before each message stays linear in the stream however many small
  // segments it holds.
  bool HasBytes(uint32_t n) const {
    Pos end;
    return walk({ix_, offset_}, n, nullptr, &end) == n;
  }
  Offset Save() const { return Offset{ix_, offset_}; }
  // Sets the position; a position that cannot exist in the stream throws util::Panic.
  void Load(Offset o);
  // Drops the fully read packets before the current one; returns the position in the trimmed
  // stream (packet 0, same offset).
  Offset TrimAndSave();
  // Empties the stream; position (0, 0).
  void Clear();
  // Source endpoint of the stream's first packet ("" for an empty stream).
  std::string GetOrigin() const;

  // --- used by reassembly ---
  PayloadStatsResult PayloadStats() const;

  // --- further operations ---
  IoResult Peek(std::span<uint8_t> buf) const;
  // `length` bytes little-endian (bytes beyond the eighth add nothing); nullopt without moving
  // when not all are available.
  std::optional<uint64_t> ReadUnsignedInt_le(uint8_t length);
  // Up to and including the first byte c of the run (a copy); nullopt (end of data) without
  // moving when there is none.
  std::optional<std::vector<uint8_t>> ReadBytes(uint8_t c);
  // Moves past the first c and returns the bytes passed including c; 0 without moving if none.
  uint32_t SkipBytes(uint8_t c);
  // Up to the first zero byte, which is consumed but not returned. Without a zero byte:
  // nullopt and no move, or with allowEOF every readable byte of the run.
  std::optional<std::vector<uint8_t>> ReadCString(bool allowEOF);
  // Up to and including the first occurrence of `delim` in the run; empty delimiter: an empty
  // result (no error); none found: nullopt (end of data) without moving.
  std::optional<std::vector<uint8_t>> ReadMultiBytes(std::span<const uint8_t> delim);
  std::optional<std::vector<uint8_t>> ReadMultiBytesStripped(std::span<const uint8_t> delim);
  // whence 0: from the stream's start (the position stays there even if the seek fails);
  // 1: from the current position; other: (0, eof). Short data: the count that could be
  // passed, eof, and no move.
  IoResult Seek(int64_t offset, int whence);
  // True when Seek would succeed (whence 0 is never checked).
  bool CanSeek(int64_t offset, int whence) const;
  bool Skip(int64_t offset) { return !Seek(offset, 1).eof; }
  bool CanSkip(int64_t offset) const { return CanSeek(offset, 1); }
  std::string GetDestination() const;
  // Index of the first packet whose Seq does not follow its predecessor's (sequence numbers
  // only); the packet count when none; 0 for an empty stream or an empty first payload.
  int GetFirstGapOffset() const;
  // Appends a packet viewing `data` (the caller keeps it alive), Seq following the last one.
  void AppendData(std::span<const uint8_t> data);

  TcpStream& Stream() { return *s_; }

 private:
  struct Pos {
    uint32_t ix, off;
  };
  // Walks the contiguous run from `from`, taking up to `want` bytes (copied into dst when
  // given); returns the count taken and the position after it.
  uint32_t walk(Pos from, uint64_t want, uint8_t* dst, Pos* end) const;
  // Distance from the position to just past the first occurrence of `delim` in the run.
  std::optional<uint32_t> find(std::span<const uint8_t> delim) const;
  bool continues(uint32_t i, uint32_t ack) const;

  TcpStream* s_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

}  // namespace zurid::tcp
