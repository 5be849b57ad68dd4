#pragma once
// MsgStream: what the decoder needs of the stream reader of one direction of a connection.
// The capture path adapts its TCP stream reader to it; tests and the fuzz target use
// ChunkStream, an in-memory list of chunks with the same position rules.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// In-memory stream: each Append is one packet, all of them contiguous.
class ChunkStream final : public MsgStream {
 public:
  explicit ChunkStream(std::string origin = "127.0.0.1:40000") : origin_(std::move(origin)) {}

  void Append(std::span<const uint8_t> bytes) { packets_.emplace_back(bytes.begin(), bytes.end()); }
  void Rewind() { ix_ = 0, ofs_ = 0; }
  std::size_t Packets() const { return packets_.size(); }

  uint32_t RemainingBytes() override {
    if (ix_ >= packets_.size()) return 0;
    std::size_t n = packets_[ix_].size() - ofs_;
    for (std::size_t i = ix_ + 1; i < packets_.size(); ++i) n += packets_[i].size();
    return static_cast<uint32_t>(n);
  }
  std::span<const uint8_t> View() override {
    if (ix_ >= packets_.size()) return {};
    return std::span<const uint8_t>(packets_[ix_]).subspan(std::min(ofs_, packets_[ix_].size()));
  }
  void Advance(uint32_t n) override { ofs_ += n; }
  bool ReadByte(uint8_t& out) override {
    uint8_t b[1];
    if (!Read(b)) return false;
    out = b[0];
    return true;
  }
  bool Read(std::span<uint8_t> out) override {
    if (RemainingBytes() < out.size()) return false;
    std::size_t done = 0;
    while (done < out.size()) {
      auto& p = packets_[ix_];
      std::size_t take = std::min(out.size() - done, p.size() - ofs_);
      std::copy_n(p.begin() + ofs_, take, out.begin() + done);
      done += take;
      ofs_ += take;
      if (ofs_ == p.size() && done < out.size()) ++ix_, ofs_ = 0;
    }
    return true;
  }
  StreamOffset Save() override { return {static_cast<uint32_t>(ix_), static_cast<uint32_t>(ofs_)}; }
  void Load(StreamOffset o) override {
    ix_ = o.packetIx, ofs_ = o.packetOffset;
    bool valid = (ix_ == packets_.size() && ofs_ == 0) || (ix_ < packets_.size() && ofs_ <= packets_[ix_].size());
    if (!valid) throw std::out_of_range(fmt::format("validateStream ix={} len(packets)={} ; ofs={}", ix_, packets_.size(), ofs_));
  }
  StreamOffset TrimAndSave() override {
    if (ix_ > 0) {
      packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(std::min(ix_, packets_.size())));
      ix_ = 0;
    }
    return Save();
  }
  void Clear() override { packets_.clear(), ix_ = 0, ofs_ = 0; }
  std::string GetOrigin() override { return origin_; }

 private:
  std::vector<std::vector<uint8_t>> packets_;
  std::size_t ix_ = 0, ofs_ = 0;
  std::string origin_;
};

}  // namespace zurid::pgsql

template <>
struct fmt::formatter<zurid::pgsql::StreamOffset> : fmt::formatter<std::string_view> {
  auto format(const zurid::pgsql::StreamOffset& o, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {}}}", o.packetIx, o.packetOffset);
  }
};
