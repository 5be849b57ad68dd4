/*
 * Reads buffered segments as one byte sequence by moving a cursor, a packet index plus an offset,
 * over the shared TcpStream. The reading and seeking methods rest on walk, which counts or copies
 * bytes from a position without moving the cursor; the caller stores the end position once it
 * accepts the result. Delimiter reads first ask find for a distance, then walk that far. Trimming
 * and clearing change the stream itself, so positions saved earlier no longer fit it.
 */
#include "tcp/tcp_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "util/panic.h"

namespace zurid::tcp {

namespace {
uint32_t plen(const capture::TcpPacket& p) { return static_cast<uint32_t>(p.Payload.size()); }
}  // namespace

// Needs i of at least 1, since it looks at the segment before. The cast makes the sum wrap as
// sequence numbers do: Seq 0xFFFFFFFE with 4 bytes is followed by Seq 2.
bool TcpReader::continues(uint32_t i, uint32_t ack) const {
  const auto& pk = s_->packets;
  return pk[i].AckSeq == ack && uint32_t(pk[i - 1].Seq + plen(pk[i - 1])) == pk[i].Seq;
}

// The end stays in the last segment touched, even when that segment is used up. With segments of 4
// and 6 bytes, taking 1 byte from {0,3} ends at {0,4}, not {1,0}; taking 5 ends at {1,4}. The
// used-up segment is still needed to check that the next one follows it.
uint32_t TcpReader::walk(Pos from, uint64_t want, uint8_t* dst, Pos* end) const {
  const auto& pk = s_->packets;
  const uint32_t n = static_cast<uint32_t>(pk.size());
  *end = from;
  if (from.ix >= n || want == 0) return 0;
  const auto& first = pk[from.ix];
  const uint32_t len = plen(first);
  const uint32_t off = std::min(from.off, len);
  uint64_t got = std::min<uint64_t>(want, len - off);
  if (dst) std::memcpy(dst, first.Payload.data() + off, got);
  *end = Pos{from.ix, off + uint32_t(got)};
  if (got == want || off + got < len) return uint32_t(got);
  const uint32_t ack = first.AckSeq;
  for (uint32_t i = from.ix + 1; got < want && i < n && continues(i, ack); i++) {
    uint64_t t = std::min<uint64_t>(want - got, plen(pk[i]));
    if (dst) std::memcpy(dst + got, pk[i].Payload.data(), t);
    got += t;
    *end = Pos{i, uint32_t(t)};
  }
  return uint32_t(got);
}

IoResult TcpReader::Read(std::span<uint8_t> buf) {
  Pos end;
  uint32_t got = walk({ix_, offset_}, buf.size(), buf.data(), &end);
  if (got != buf.size()) return {got, true};
  ix_ = end.ix, offset_ = end.off;
  return {got, false};
}

IoResult TcpReader::Peek(std::span<uint8_t> buf) const {
  Pos end;
  uint32_t got = walk({ix_, offset_}, buf.size(), buf.data(), &end);
  return {got, got != buf.size()};
}

std::optional<uint8_t> TcpReader::ReadByte() {
  uint8_t b;
  if (Read({&b, 1}).eof) return std::nullopt;
  return b;
}

void TcpReader::Load(Offset o) {
  const auto n = s_->packets.size();
  // One past the last packet is a valid position, but only with offset 0. An offset equal to the
  // payload size also passes below, because walk leaves the cursor there.
  if (o.packetIx > n || (o.packetIx == n && o.packetOffset != 0))
    throw util::Panic(
        fmt::format("validateStream ix={} > len(packets)={} ; ofs={}", o.packetIx, n, o.packetOffset));
  if (o.packetIx < n && o.packetOffset > s_->packets[o.packetIx].Payload.size())
    throw util::Panic(fmt::format("validateStream ix={} len(packets)={} ; ofs={} > len(payload)={}",
                                  o.packetIx, n, o.packetOffset, s_->packets[o.packetIx].Payload.size()));
  ix_ = o.packetIx, offset_ = o.packetOffset;
}

// The offset survives because only whole packets go: {2,5} drops two packets and becomes {0,5}. A
// current packet that is fully read stays until the cursor enters the next one.
Offset TcpReader::TrimAndSave() {
  auto& pk = s_->packets;
  if (ix_ > 0) {
    s_->eraseFront(std::min<size_t>(ix_, pk.size()));
    ix_ = 0;
  }
  return Save();
}

void TcpReader::Clear() {
  s_->clear();
  ix_ = offset_ = 0;
}

std::string TcpReader::GetOrigin() const {
  return s_->packets.empty() ? std::string() : s_->packets[0].GetSrc();
}
std::string TcpReader::GetDestination() const {
  return s_->packets.empty() ? std::string() : s_->packets[0].GetDst();
}

PayloadStatsResult TcpReader::PayloadStats() const {
  const auto& pk = s_->packets;
  const uint32_t n = static_cast<uint32_t>(pk.size());
  PayloadStatsResult r;
  if (ix_ >= n) return r;
  const uint32_t len = plen(pk[ix_]);
  r.readableBytes = offset_ < len ? len - offset_ : 0;
  // The current packet counts only while it has unread bytes. With three contiguous 4-byte packets
  // and the cursor at {0,4}, the result is 2 total, 2 readable and 8 bytes.
  if (r.readableBytes > 0) {
    r.readablePackets = 1;
    r.totalPackets = n - ix_;
  } else {
    r.totalPackets = n - ix_ - 1;
  }
  const uint32_t ack = pk[ix_].AckSeq;
  for (uint32_t i = ix_ + 1; i < n && continues(i, ack); i++) {
    r.readablePackets++;
    r.readableBytes += plen(pk[i]);
  }
  return r;
}

std::optional<uint64_t> TcpReader::ReadUnsignedInt_le(uint8_t length) {
  // A uint8_t length is at most 255, so the buffer always holds it. All of those bytes are
  // consumed, though only the first eight form the value.
  uint8_t buf[256];
  if (Read({buf, length}).eof) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < std::min<int>(length, 8); i++) v |= uint64_t(buf[i]) << (8 * i);
  return v;
}

// Looks for the first delimiter byte with memchr, then compares the rest through walk, so a
// delimiter split across segments is found. For segments "ab", "c\r", "\n" and the cursor at
// {0,1}, "\r\n" gives 1 + 1 + 2 = 4.
std::optional<uint32_t> TcpReader::find(std::span<const uint8_t> delim) const {
  const auto& pk = s_->packets;
  const uint32_t n = static_cast<uint32_t>(pk.size());
  if (delim.empty() || ix_ >= n) return std::nullopt;
  const uint32_t ack = pk[ix_].AckSeq;
  uint8_t rest[64];
  std::vector<uint8_t> restBig;
  uint8_t* restBuf = rest;
  if (delim.size() - 1 > sizeof rest) {
    restBig.resize(delim.size() - 1);
    restBuf = restBig.data();
  }
  uint64_t dist = 0;
  for (uint32_t i = ix_; i < n; i++) {
    if (i > ix_ && !continues(i, ack)) break;
    const auto& p = pk[i];
    const uint32_t start = i == ix_ ? std::min(offset_, plen(p)) : 0;
    const uint8_t* base = p.Payload.data();
    for (uint32_t k = start; k < plen(p);) {
      const void* hit = std::memchr(base + k, delim[0], plen(p) - k);
      if (!hit) break;
      k = uint32_t(static_cast<const uint8_t*>(hit) - base);
      Pos end;
      if (delim.size() == 1 || (walk({i, k + 1}, delim.size() - 1, restBuf, &end) == delim.size() - 1 &&
                                std::memcmp(restBuf, delim.data() + 1, delim.size() - 1) == 0)) {
        uint64_t d = dist + (k - start) + delim.size();
        if (d > UINT32_MAX) return std::nullopt;
        return uint32_t(d);
      }
      // Advancing one byte after a false hit keeps overlapping candidates: "aab" in "aaab" fails
      // at 0 and matches at 1.
      k++;
    }
    dist += plen(p) - start;
  }
  return std::nullopt;
}

uint32_t TcpReader::SkipBytes(uint8_t c) {
  auto d = find({&c, 1});
  if (!d) return 0;
  Pos end;
  walk({ix_, offset_}, *d, nullptr, &end);
  ix_ = end.ix, offset_ = end.off;
  return *d;
}

std::optional<std::vector<uint8_t>> TcpReader::ReadBytes(uint8_t c) { return ReadMultiBytes({&c, 1}); }

std::optional<std::vector<uint8_t>> TcpReader::ReadCString(bool allowEOF) {
  uint8_t zero = 0;
  auto d = find({&zero, 1});
  uint32_t take;
  if (d) {
    take = *d;
  } else if (allowEOF) {
    take = RemainingBytes();
  } else {
    return std::nullopt;
  }
  std::vector<uint8_t> out(take);
  Pos end;
  walk({ix_, offset_}, take, out.data(), &end);
  ix_ = end.ix, offset_ = end.off;
  // Only a found zero byte is dropped; with allowEOF the last byte is data and must stay.
  if (d) out.pop_back();
  return out;
}

std::optional<std::vector<uint8_t>> TcpReader::ReadMultiBytes(std::span<const uint8_t> delim) {
  // find answers nullopt for an empty delimiter, which would look like end of data to the caller.
  if (delim.empty()) return std::vector<uint8_t>{};
  auto d = find(delim);
  if (!d) return std::nullopt;
  std::vector<uint8_t> out(*d);
  Pos end;
  walk({ix_, offset_}, *d, out.data(), &end);
  ix_ = end.ix, offset_ = end.off;
  return out;
}

std::optional<std::vector<uint8_t>> TcpReader::ReadMultiBytesStripped(std::span<const uint8_t> delim) {
  auto r = ReadMultiBytes(delim);
  // Cannot underflow, as a successful result ends with the delimiter.
  if (r) r->resize(r->size() - delim.size());
  return r;
}

IoResult TcpReader::Seek(int64_t offset, int whence) {
  if (whence == 0) {
    ix_ = offset_ = 0;
  } else if (whence != 1) {
    return {0, true};
  }
  // Must come before the casts: -1 as uint64_t would be a huge count and the walk would cover the
  // whole run.
  if (offset < 0) return {0, true};
  Pos end;
  uint32_t got = walk({ix_, offset_}, uint64_t(offset), nullptr, &end);
  if (got != uint64_t(offset)) return {got, true};
  ix_ = end.ix, offset_ = end.off;
  return {got, false};
}

bool TcpReader::CanSeek(int64_t offset, int whence) const {
  if (whence == 0) return true;
  if (whence != 1 || offset < 0) return false;
  return uint64_t(offset) <= RemainingBytes();
}

// Unlike continues, this ignores AckSeq, so a result without a gap may still span several readable
// runs. Seq 100 with 10 bytes, 110 with 5, then 120 gives 2.
int TcpReader::GetFirstGapOffset() const {
  const auto& pk = s_->packets;
  if (pk.empty() || pk[0].Payload.empty()) return 0;
  for (size_t i = 1; i < pk.size(); i++)
    if (pk[i].Seq != uint32_t(pk[i - 1].Seq + plen(pk[i - 1]))) return int(i);
  return int(pk.size());
}

void TcpReader::AppendData(std::span<const uint8_t> data) {
  capture::TcpPacket p;
  // After a packet with Seq 100 and 10 bytes the new one gets 110; in an empty stream Seq keeps
  // its default.
  if (!s_->packets.empty()) p.Seq = s_->packets.back().Seq + plen(s_->packets.back());
  p.Timestamp = util::SystemNow();
  p.Payload = data;
  s_->insert(s_->packets.size(), p);
}

}  // namespace zurid::tcp
