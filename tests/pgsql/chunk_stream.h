#pragma once
// ChunkStream: an in-memory MsgStream for tests, benchmarks and the fuzz target. Each Append
// is one packet, all of them contiguous; positions follow the TCP stream reader's rules.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pgsql/stream.h"
#include "util/panic.h"

namespace zurid::pgsql {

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
    bool valid =
        (ix_ == packets_.size() && ofs_ == 0) || (ix_ < packets_.size() && ofs_ <= packets_[ix_].size());
    // The same fault as the TCP stream reader's, reported the same way.
    if (!valid)
      throw util::Panic(
          fmt::format("validateStream ix={} len(packets)={} ; ofs={}", ix_, packets_.size(), ofs_));
  }
  StreamOffset TrimAndSave() override {
    if (ix_ > 0) {
      packets_.erase(packets_.begin(),
                     packets_.begin() + static_cast<std::ptrdiff_t>(std::min(ix_, packets_.size())));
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
