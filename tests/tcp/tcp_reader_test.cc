/*
 * Checks a reader that walks the payloads of a packet stream as one run of bytes, and the 64-bit
 * keys built from a packet's source address and port. StreamBuilder owns the payload strings while
 * its packets only view them, so it has to outlive the readers on it. The reader works on the
 * caller's stream by reference, so trimming, clearing and appending show up there too. A
 * fixed-size read that runs short leaves the position where it was.
 */
#include "tcp/tcp_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tcp/handler.h"
#include "util/panic.h"

namespace zurid::tcp {
namespace {

using capture::TcpPacket;

// Returns a view without copying, so the string has to outlive the span. A temporary lasts only to
// the end of the full expression, which is enough for a search argument.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string S(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Builds a stream of packets with the given payloads; `seq` and `ack` per packet.
struct StreamBuilder {
  std::vector<std::string> store;  // keeps payloads alive
  TcpStream s;
  StreamBuilder& add(std::string data, uint32_t seq, uint32_t ack = 1) {
    // Short strings may hold their characters inside the string object, so a reallocation would
    // leave earlier payload spans dangling. Reserving up front prevents that for up to 64 packets.
    store.reserve(64);
    store.push_back(std::move(data));
    TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Payload = B(store.back());
    s.packets.push_back(p);
    return *this;
  }
};

TEST(TcpReader, ReadsAcrossContiguousPackets) {
  StreamBuilder b;
  b.add("ab", 100).add("cd", 102);
  TcpReader r(b.s);
  EXPECT_EQ(r.RemainingBytes(), 4u);
  std::array<uint8_t, 3> buf{};
  EXPECT_EQ(r.Read(buf), (IoResult{3, false}));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
  // The offset is packet index, then bytes used in that payload: three bytes take all of "ab" and
  // one of "cd".
  EXPECT_EQ(r.Save(), (Offset{1, 1}));
  EXPECT_EQ(r.RemainingBytes(), 1u);
  EXPECT_EQ(r.ReadByte(), uint8_t('d'));
  EXPECT_EQ(r.Save(), (Offset{1, 2}));
  EXPECT_EQ(r.ReadByte(), std::nullopt);
}

// A sequence hole and a change of acknowledgement number both end the readable run.
TEST(TcpReader, StopsAtHoleOrAckChange) {
  // The first packet covers 100 and 101, so 102 is the next expected number. 105 leaves a hole,
  // while 102 with ack 2 is contiguous but belongs to another run.
  for (auto [seq2, ack2] : {std::pair<uint32_t, uint32_t>{105, 1}, {102, 2}}) {
    StreamBuilder b;
    b.add("ab", 100).add("cd", seq2, ack2);
    TcpReader r(b.s);
    EXPECT_EQ(r.RemainingBytes(), 2u);
    std::array<uint8_t, 3> buf{};
    // The two available bytes are copied and the shortfall is flagged, yet the position stays at
    // the start, so the same bytes can be read again.
    EXPECT_EQ(r.Read(buf), (IoResult{2, true}));
    EXPECT_EQ(buf[0], 'a');
    EXPECT_TRUE(r.Save().AtStart());
    EXPECT_EQ(r.ReadByte(), uint8_t('a'));
    EXPECT_EQ(r.ReadByte(), uint8_t('b'));
    EXPECT_EQ(r.ReadByte(), std::nullopt);
    EXPECT_EQ(r.Save(), (Offset{0, 2}));
    EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 0, 0}));  // used-up packet not counted
    // Only sequence numbers count as a gap here. Without one the result is the packet count, 2;
    // with the hole it is the index of the packet behind it, 1.
    EXPECT_EQ(r.GetFirstGapOffset(), seq2 == 102 ? 2 : 1);
  }
}

TEST(TcpReader, TrimLoadAndValidation) {
  StreamBuilder b;
  b.add("ab", 100).add("cd", 102).add("ef", 104);
  TcpReader r(b.s);
  ASSERT_TRUE(r.Skip(3));
  // Skipping three bytes leads to {1, 1}. Dropping the used-up first packet shifts the indexes
  // down by one, so the same place becomes {0, 1}.
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 1}));
  EXPECT_EQ(b.s.packets.size(), 2u);
  EXPECT_EQ(r.ReadByte(), uint8_t('d'));
  TcpReader r2(b.s);
  r2.Load({0, 1});
  EXPECT_EQ(r2.ReadByte(), uint8_t('d'));
  r2.Load({2, 0});  // end of stream is valid
  EXPECT_EQ(r2.ReadByte(), std::nullopt);
  struct Bad {
    Offset o;
    const char* text;
  };
  for (auto [o, text] : {Bad{{0, 3}, "validateStream ix=0 len(packets)=2 ; ofs=3 > len(payload)=2"},
                         Bad{{2, 1}, "validateStream ix=2 > len(packets)=2 ; ofs=1"},
                         Bad{{5, 0}, "validateStream ix=5 > len(packets)=2 ; ofs=0"}}) {
    try {
      r2.Load(o);
      ADD_FAILURE() << text;
    } catch (const util::Panic& p) {
      EXPECT_STREQ(p.what(), text);
    }
  }
  r2.Clear();
  EXPECT_TRUE(b.s.packets.empty());
  EXPECT_EQ(r2.RemainingBytes(), 0u);
}

TEST(TcpReader, SearchesAcrossPackets) {
  StreamBuilder b;
  // Lengths are explicit because a plain literal would be cut at its first zero byte.
  b.add(std::string("se\0le", 5), 10).add(std::string("ct\r", 3), 15).add(std::string("\nab\0", 4), 18);
  TcpReader r(b.s);
  EXPECT_EQ(S(*r.ReadCString(false)), "se");
  // The two-byte delimiter is split between the second and third packet; it is consumed but left
  // out of the result.
  EXPECT_EQ(S(*r.ReadMultiBytesStripped(B("\r\n"))), "lect");
  EXPECT_EQ(r.SkipBytes('b'), 2u);
  EXPECT_EQ(S(*r.ReadCString(false)), "");  // zero byte right at the position
  EXPECT_FALSE(r.ReadBytes('x').has_value());
  EXPECT_EQ(r.SkipBytes('x'), 0u);

  StreamBuilder c;
  c.add("ab", 1);
  TcpReader rc(c.s);
  // Without a terminator, false gives no value and does not move, while true accepts the end of
  // the data as the terminator.
  EXPECT_EQ(rc.ReadCString(false), std::nullopt);
  EXPECT_TRUE(rc.Save().AtStart());
  EXPECT_EQ(S(*rc.ReadCString(true)), "ab");
  EXPECT_EQ(S(*rc.ReadCString(true)), "");
  TcpReader rd(c.s);
  EXPECT_TRUE(rd.ReadMultiBytes({})->empty());
  EXPECT_EQ(S(*rd.ReadBytes('b')), "ab");
  rd.Seek(0, 0);
  EXPECT_FALSE(rd.ReadMultiBytes(B("bc")).has_value());  // partial match at the end of data
  EXPECT_EQ(S(*rd.ReadMultiBytes(B("ab"))), "ab");
}

TEST(TcpReader, SeekPeekAndIntegers) {
  StreamBuilder b;
  b.add(std::string("\x01\x02", 2), 0).add(std::string("\x03\x04\x05", 3), 2);
  TcpReader r(b.s);
  std::array<uint8_t, 2> two{};
  EXPECT_EQ(r.Peek(two), (IoResult{2, false}));
  EXPECT_TRUE(r.Save().AtStart());
  EXPECT_EQ(r.ReadUnsignedInt_le(3), 0x030201u);
  EXPECT_EQ(r.ReadUnsignedInt_le(3), std::nullopt);  // only two left: no move
  EXPECT_EQ(r.ReadUnsignedInt_le(2), 0x0504u);
  EXPECT_EQ(r.Seek(1, 0), (IoResult{1, false}));
  // Four bytes remain after position 1, so the count is 4 and the move is not made.
  EXPECT_EQ(r.Seek(10, 1), (IoResult{4, true}));
  EXPECT_EQ(r.Save(), (Offset{0, 1}));
  EXPECT_EQ(r.Seek(10, 0), (IoResult{5, true}));
  EXPECT_TRUE(r.Save().AtStart());  // whence 0 leaves the position at the start
  EXPECT_EQ(r.Seek(1, 2), (IoResult{0, true}));
  EXPECT_EQ(r.Seek(-1, 1), (IoResult{0, true}));
  EXPECT_TRUE(r.CanSeek(99, 0));
  EXPECT_TRUE(r.CanSkip(5));
  EXPECT_FALSE(r.CanSkip(6));
  EXPECT_FALSE(r.CanSeek(0, 7));
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{2, 2, 5}));
}

TEST(TcpReader, AppendDataAndEndpoints) {
  TcpStream s;
  TcpReader r(s);
  EXPECT_EQ(r.GetOrigin(), "");
  EXPECT_EQ(r.GetFirstGapOffset(), 0);
  std::string a = "xy", z = "z";
  r.AppendData(B(a));
  r.AppendData(B(z));
  // Appended data continues the numbering: "xy" takes 0 and 1, so "z" starts at 2 and no gap
  // arises.
  EXPECT_EQ(s.packets[1].Seq, 2u);
  EXPECT_EQ(r.GetFirstGapOffset(), 2);
  EXPECT_EQ(S(*r.ReadBytes('z')), "xyz");
  s.packets[0].SrcAddr0 = 0x0100007f;  // 127.0.0.1 in wire order on this host
  s.packets[0].Source = 40000;
  EXPECT_EQ(r.GetOrigin(), "127.0.0.1:40000");
}

TEST(ConnectionKey, Ipv4AndIpv6Keys) {
  TcpPacket a, b;
  uint8_t ip1[4] = {10, 0, 0, 1}, ip2[4] = {10, 0, 0, 2};
  std::memcpy(&a.SrcAddr0, ip1, 4);
  std::memcpy(&b.SrcAddr0, ip2, 4);
  a.Source = b.Source = 5000;
  EXPECT_NE(srcKey(a), srcKey(b));
  // The address bytes 10, 0, 0, 1 load as 0x0100000A on a little-endian host. Shifted by 16, they
  // leave the low bits for the port.
  EXPECT_EQ(srcKey(a), uint64_t(0x0100000A) << 16 | 5000);
  EXPECT_EQ(srcKey(a) >> 48, 0u);

  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::array<uint8_t, 16> swapped = v6;
  // Bytes 0 and 10 are both XORed into the top byte of the hash, so swapping them gives the same
  // result: different addresses can share a key.
  std::swap(swapped[0], swapped[10]);
  EXPECT_EQ(ipv6hash48(v6), ipv6hash48(swapped));
  EXPECT_EQ(addr48(v6), ipv6hash48(v6));
  uint8_t expectTop = 0x20 ^ 3 ^ 7;
  EXPECT_EQ(ipv6hash48(v6) >> 40, expectTop);
  // The sum wraps to eight bits before the XOR: 11 ^ 2 ^ 12 is 5.
  EXPECT_EQ(ipv6hash48(v6) & 0xFF, uint8_t(uint8_t(5 + 6) ^ 2 ^ 12));
  TcpPacket c;
  c.IsIPv4 = false;
  std::memcpy(&c.SrcAddr0, &v6[0], 4);
  std::memcpy(&c.SrcAddr1, &v6[4], 4);
  std::memcpy(&c.SrcAddr2, &v6[8], 4);
  std::memcpy(&c.SrcAddr3, &v6[12], 4);
  c.Source = 7;
  EXPECT_EQ(srcKey(c), ipv6hash48(v6) << 16 | 7);
  EXPECT_EQ(ParseCapSyncMode("auto"), CapSyncModeAuto);
  EXPECT_EQ(ParseCapSyncMode("x"), std::nullopt);
}

}  // namespace
}  // namespace zurid::tcp
