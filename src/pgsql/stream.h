#pragma once
// MsgStream: what the decoder needs of the stream reader of one direction of a connection.
// The capture path adapts its TCP stream reader to it; tests, benchmarks and the fuzz target
// use an in-memory stream with the same position rules (tests/pgsql/chunk_stream.h).
#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>

namespace zurid::pgsql {

// A position in a stream: packet index and offset inside that packet. {0,0} = nothing pending.
struct StreamOffset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
  bool operator==(const StreamOffset&) const = default;
};

class MsgStream {
 public:
  virtual ~MsgStream() = default;
  // Readable bytes from the cursor to the end of the contiguous data.
  virtual uint32_t RemainingBytes() = 0;
  // True when at least n bytes are readable, found without counting the rest.
  virtual bool HasBytes(uint32_t n) { return RemainingBytes() >= n; }
  // The unread bytes that can be read in place (a prefix of the remaining bytes, possibly
  // empty), valid until the stream is trimmed or cleared.
  virtual std::span<const uint8_t> View() = 0;
  // Moves past n bytes of View() (n no more than its size).
  virtual void Advance(uint32_t n) = 0;
  // One byte; false at the end of the data (no move).
  virtual bool ReadByte(uint8_t& out) = 0;
  // Fills `out` completely and moves past it, or returns false without moving.
  virtual bool Read(std::span<uint8_t> out) = 0;
  virtual StreamOffset Save() = 0;
  virtual void Load(StreamOffset ofs) = 0;
  // Forgets the packets before the cursor; returns the cursor valid for the trimmed stream.
  virtual StreamOffset TrimAndSave() = 0;
  // Forgets all data.
  virtual void Clear() = 0;
  virtual std::string GetOrigin() = 0;
};

}  // namespace zurid::pgsql

template <>
struct fmt::formatter<zurid::pgsql::StreamOffset> : fmt::formatter<std::string_view> {
  auto format(const zurid::pgsql::StreamOffset& o, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {}}}", o.packetIx, o.packetOffset);
  }
};
