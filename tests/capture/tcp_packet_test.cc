// Frame decoding over crafted frames: link-layer header × IP datagram × edge.
#include "capture/tcp_packet.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <string>
#include <vector>

namespace zurid::capture {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Link-layer headers -------------------------------------------------------------------

// Ethernet: dst MAC, src MAC, EtherType.
const Bytes kEthIPv4Hdr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
const Bytes kEthIPv6Hdr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x86, 0xDD};
const Bytes kEthVlanHdr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00};
// EtherType 0 puts the IPv4 header two bytes further, at offset 16.
const Bytes kEthZeroTypeHdr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xAA, 0xBB};
// BSD loopback: address family in host byte order (little-endian here).
const Bytes kNullIPv4Hdr = {2, 0, 0, 0};
const Bytes kNullIPv6Hdr24 = {24, 0, 0, 0};
const Bytes kNullIPv6Hdr28 = {28, 0, 0, 0};
const Bytes kNullIPv6Hdr30 = {30, 0, 0, 0};
const Bytes kNullUnknownHdr = {23, 0, 0, 0};
// Linux cooked: packet type, ARPHRD, address length, 8 address bytes, protocol.
const Bytes kSllIPv4Hdr = {0, 0, 0x03, 0x04, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
const Bytes kSllIPv6Hdr = {0, 0, 0x03, 0x04, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0x86, 0xDD};
const Bytes kSllArpHdr = {0, 0, 0x03, 0x04, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x06};

// ---- IP datagrams -------------------------------------------------------------------------

// 10.1.2.3:40000 -> 10.0.0.5:5432, seq 100, ack 200, PSH|ACK, payload Query "SELECT 1".
const Bytes kIPv4Query = {
    0x45, 0x00, 0x00, 0x36, 0x00, 0x01, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00,  // total 54, TCP
    10,   1,    2,    3,    10,   0,    0,    5,                             // src, dst
    0x9C, 0x40, 0x15, 0x38, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xC8,  // ports, seq, ack
    0x50, 0x18, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,                          // doff 5, PSH|ACK
    'Q',  0x00, 0x00, 0x00, 0x0D, 'S',  'E',  'L',  'E',  'C',  'T',  ' ',  '1', 0x00};
const Bytes kQueryPayload = {'Q', 0, 0, 0, 0x0D, 'S', 'E', 'L', 'E', 'C', 'T', ' ', '1', 0};

// 10.0.0.5:5432 -> 10.1.2.3:40000, headers only (pure ACK).
const Bytes kIPv4PureAck = {
    0x45, 0x00, 0x00, 0x28, 0x00, 0x02, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00,  // total 40
    10,   0,    0,    5,    10,   1,    2,    3,                             //
    0x15, 0x38, 0x9C, 0x40, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x72,  //
    0x50, 0x10, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};                         // ACK

// Same query carried over UDP: not TCP.
const Bytes kIPv4Udp = {0x45, 0x00, 0x00, 0x22, 0x00, 0x01, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00,  //
                        10,   1,    2,    3,    10,   0,    0,    5,                             //
                        0x9C, 0x40, 0x15, 0x38, 0x00, 0x0E, 0x00, 0x00, 'Q',  0,    0,    0,    5, 'x'};

// [::1]:5432 -> [2001:db8::1:0:0:1]:40000, seq 7, ack 9, ACK|PSH, payload ReadyForQuery 'I'.
const Bytes kIPv6ReadyForQuery = {
    0x60, 0x00, 0x00, 0x00, 0x00, 0x1A, 0x06, 0x40,  // payload length 26, next header TCP
    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0,    1,  // ::1
    0x20, 0x01, 0x0D, 0xB8, 0,    0,    0,    0,    0, 1, 0, 0, 0,    0,    0,    1,  // 2001:db8::1:0:0:1
    0x15, 0x38, 0x9C, 0x40, 0,    0,    0,    7,    0, 0, 0, 9, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0,  //
    'Z',  0,    0,    0,    5,    'I'};
const Bytes kRfqPayload = {'Z', 0, 0, 0, 5, 'I'};

// The same segment behind a hop-by-hop options header (next header 0).
const Bytes kIPv6HopByHop = {
    0x60, 0x00, 0x00, 0x00, 0x00, 0x22, 0x00, 0x40,  // payload length 34, next header 0
    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0,    1,  //
    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0,    1,  //
    0x06, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00,  // hop-by-hop: next TCP, PadN
    0x15, 0x38, 0x9C, 0x40, 0,    0,    0,    7,    0, 0, 0, 9, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0,  //
    'Z',  0,    0,    0,    5,    'I'};

// ---- Cases --------------------------------------------------------------------------------

struct Patch {
  size_t offset;  // into the whole frame
  uint8_t value;
};

enum class Want { Query, PureAck, Rfq, Reject };

struct Case {
  const char* name;
  int linkType;
  const Bytes* link;
  const Bytes* datagram;
  Want want;
  std::vector<Patch> patches = {};
  size_t trailer = 0;             // zero bytes appended (Ethernet padding)
  int cut = 0;                    // bytes removed from the end of the frame
  bool truncatedCapture = false;  // the header's wire length exceeds the captured length
};

Bytes Frame(const Case& c) {
  Bytes f = *c.link;
  f.insert(f.end(), c.datagram->begin(), c.datagram->end());
  f.resize(f.size() + c.trailer, 0);
  for (auto p : c.patches) f.at(p.offset) = p.value;
  f.resize(f.size() - c.cut);
  return f;
}

pcap_pkthdr Header(size_t caplen, size_t len) {
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 123456;
  h.caplen = static_cast<bpf_u_int32>(caplen);
  h.len = static_cast<bpf_u_int32>(len);
  return h;
}

// Offsets in an Ethernet (14-byte header) IPv4 frame.
constexpr size_t E4 = 14;        // IP header
constexpr size_t E4T = 14 + 20;  // TCP header
// Offsets in an Ethernet IPv6 frame.
constexpr size_t E6 = 14;

const Case kCases[] = {
    // Every link type × IP version.
    {"eth_ipv4", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Query},
    {"eth_ipv6", 1, &kEthIPv6Hdr, &kIPv6ReadyForQuery, Want::Rfq},
    {"eth_zero_type_ipv4", 1, &kEthZeroTypeHdr, &kIPv4Query, Want::Query},
    {"null_ipv4", 0, &kNullIPv4Hdr, &kIPv4Query, Want::Query},
    {"null_ipv6_24", 0, &kNullIPv6Hdr24, &kIPv6ReadyForQuery, Want::Rfq},
    {"null_ipv6_28", 0, &kNullIPv6Hdr28, &kIPv6ReadyForQuery, Want::Rfq},
    {"null_ipv6_30", 0, &kNullIPv6Hdr30, &kIPv6ReadyForQuery, Want::Rfq},
    {"sll_ipv4", 113, &kSllIPv4Hdr, &kIPv4Query, Want::Query},
    {"sll_ipv6", 113, &kSllIPv6Hdr, &kIPv6ReadyForQuery, Want::Rfq},
    // Headers only, and padding beyond the IP length.
    {"eth_ipv4_pure_ack", 1, &kEthIPv4Hdr, &kIPv4PureAck, Want::PureAck},
    {"eth_ipv4_pure_ack_padded_to_60", 1, &kEthIPv4Hdr, &kIPv4PureAck, Want::PureAck, {}, 6},
    {"eth_ipv4_query_with_trailer", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Query, {}, 10},
    {"eth_ipv6_with_trailer", 1, &kEthIPv6Hdr, &kIPv6ReadyForQuery, Want::Rfq, {}, 4},
    {"sll_ipv4_pure_ack", 113, &kSllIPv4Hdr, &kIPv4PureAck, Want::PureAck},
    // Not ours.
    {"eth_vlan", 1, &kEthVlanHdr, &kIPv4Query, Want::Reject},
    {"eth_ipv6_hop_by_hop", 1, &kEthIPv6Hdr, &kIPv6HopByHop, Want::Reject},
    {"null_ipv6_hop_by_hop", 0, &kNullIPv6Hdr30, &kIPv6HopByHop, Want::Reject},
    {"eth_ipv4_udp", 1, &kEthIPv4Hdr, &kIPv4Udp, Want::Reject},
    {"null_unknown_family", 0, &kNullUnknownHdr, &kIPv4Query, Want::Reject},
    {"sll_arp", 113, &kSllArpHdr, &kIPv4Query, Want::Reject},
    {"unknown_link_type", 228, &kEthIPv4Hdr, &kIPv4Query, Want::Reject},
    {"eth_type_says_ipv6_carries_ipv4", 1, &kEthIPv6Hdr, &kIPv4Query, Want::Reject},
    {"eth_type_says_ipv4_carries_ipv6", 1, &kEthIPv4Hdr, &kIPv6ReadyForQuery, Want::Reject},
    // Truncated capture: the snapshot cut the frame (the TCP header is still whole).
    {"eth_ipv4_truncated_capture", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {}, 0, 4, true},
    {"eth_ipv6_truncated_capture", 1, &kEthIPv6Hdr, &kIPv6ReadyForQuery, Want::Reject, {}, 0, 1, true},
    // Frames shorter than their headers.
    {"eth_header_only", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {}, 0, 54},
    {"eth_ipv4_header_cut", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {}, 0, 40},
    {"eth_ipv4_tcp_header_cut", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {}, 0, 20},
    {"eth_ipv6_header_cut", 1, &kEthIPv6Hdr, &kIPv6ReadyForQuery, Want::Reject, {}, 0, 30},
    {"sll_link_header_cut", 113, &kSllIPv4Hdr, &kIPv4Query, Want::Reject, {}, 0, 55},
    {"null_link_header_cut", 0, &kNullIPv4Hdr, &kIPv4Query, Want::Reject, {}, 0, 56},
    // Lying length fields: whatever they claim, nothing outside the frame is read.
    {"ipv4_total_length_beyond_frame", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4 + 2, 0x01}}},
    {"ipv4_total_length_one_too_many", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4 + 3, 0x37}}},
    {"ipv4_total_length_below_headers", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4 + 3, 0x20}}},
    {"ipv4_total_length_below_ip_header", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4 + 3, 0x10}}},
    {"ipv4_ihl_60", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4, 0x4F}}},
    {"ipv4_ihl_below_minimum", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4, 0x44}}},
    {"ipv4_version_6_in_ipv4_frame", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4, 0x65}}},
    // Fragments: the first (more fragments, offset 0) holds the TCP header; a later one does not.
    {"ipv4_first_fragment", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Query, {{E4 + 6, 0x20}}},
    {"ipv4_later_fragment", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4 + 6, 0x20}, {E4 + 7, 0x03}}},
    {"ipv4_last_fragment", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4 + 6, 0x10}}},
    {"tcp_data_offset_60", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4T + 12, 0xF0}}},
    {"tcp_data_offset_below_minimum", 1, &kEthIPv4Hdr, &kIPv4Query, Want::Reject, {{E4T + 12, 0x40}}},
    {"pure_ack_with_total_length_claiming_payload",
     1,
     &kEthIPv4Hdr,
     &kIPv4PureAck,
     Want::Reject,
     {{E4 + 3, 0x3C}},
     6},  // 60 bytes claimed: the padding is not payload, the frame is short
    {"ipv6_payload_length_beyond_frame",
     1,
     &kEthIPv6Hdr,
     &kIPv6ReadyForQuery,
     Want::Reject,
     {{E6 + 4, 0x10}}},
    {"ipv6_payload_length_below_tcp_header",
     1,
     &kEthIPv6Hdr,
     &kIPv6ReadyForQuery,
     Want::Reject,
     {{E6 + 5, 0x10}}},
    {"ipv6_tcp_data_offset_60", 1, &kEthIPv6Hdr, &kIPv6ReadyForQuery, Want::Reject, {{E6 + 40 + 12, 0xF0}}},
    {"ipv6_version_4_in_ipv6_frame", 1, &kEthIPv6Hdr, &kIPv6ReadyForQuery, Want::Reject, {{E6, 0x40}}},
};

class DecodeTest : public testing::TestWithParam<Case> {};

TEST_P(DecodeTest, Frame) {
  const Case& c = GetParam();
  Bytes f = Frame(c);
  // Decoding reads from a heap copy of exactly the captured bytes, so a sanitizer build
  // catches any read past them.
  auto h = Header(f.size(), f.size() + (c.truncatedCapture ? c.cut : 0));
  TcpPacket p;
  p.IsRequest = true;  // decoding leaves the mark alone
  bool ok = NewPacketAllocless(h, f, c.linkType, p);
  ASSERT_EQ(ok, c.want != Want::Reject);
  EXPECT_EQ(NewPacket2(h, f, c.linkType).has_value(), ok);
  if (!ok) return;
  EXPECT_TRUE(p.IsRequest);
  EXPECT_FALSE(p.Saved);
  EXPECT_EQ(p.Timestamp.time_since_epoch().count(), 1700000000123456000LL);
  // The payload is a view of the frame, not a copy.
  if (!p.Payload.empty()) {
    EXPECT_GE(p.Payload.data(), f.data());
    EXPECT_LE(p.Payload.data() + p.Payload.size(), f.data() + f.size());
  }
  Bytes payload(p.Payload.begin(), p.Payload.end());
  switch (c.want) {
    case Want::Query:
      EXPECT_TRUE(p.IsIPv4);
      EXPECT_EQ(p.GetSrc(), "10.1.2.3:40000");
      EXPECT_EQ(p.GetDst(), "10.0.0.5:5432");
      EXPECT_EQ(p.Source, 40000);
      EXPECT_EQ(p.Dest, 5432);
      EXPECT_EQ(p.Seq, 100u);
      EXPECT_EQ(p.AckSeq, 200u);
      EXPECT_EQ(p.Flags, PSH | ACK);
      EXPECT_EQ(payload, kQueryPayload);
      break;
    case Want::PureAck:
      EXPECT_TRUE(p.IsIPv4);
      EXPECT_EQ(p.GetSrc(), "10.0.0.5:5432");
      EXPECT_EQ(p.GetDst(), "10.1.2.3:40000");
      EXPECT_EQ(p.Flags, ACK);
      EXPECT_EQ(p.AckSeq, 114u);
      EXPECT_TRUE(payload.empty());
      break;
    case Want::Rfq:
      EXPECT_FALSE(p.IsIPv4);
      EXPECT_EQ(p.GetSrc(), "[::1]:5432");
      EXPECT_EQ(p.GetDst(), "[2001:db8::1:0:0:1]:40000");
      EXPECT_EQ(p.Seq, 7u);
      EXPECT_EQ(p.AckSeq, 9u);
      EXPECT_EQ(payload, kRfqPayload);
      break;
    case Want::Reject:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, DecodeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(DecodeTest, AddressWordsHoldWireOrderBytes) {
  Bytes f = kEthIPv6Hdr;
  f.insert(f.end(), kIPv6ReadyForQuery.begin(), kIPv6ReadyForQuery.end());
  TcpPacket p;
  ASSERT_TRUE(NewPacketAllocless(Header(f.size(), f.size()), f, 1, p));
  uint8_t dst[16];
  std::memcpy(dst, &p.DstAddr0, 4);
  std::memcpy(dst + 4, &p.DstAddr1, 4);
  std::memcpy(dst + 8, &p.DstAddr2, 4);
  std::memcpy(dst + 12, &p.DstAddr3, 4);
  EXPECT_EQ(0, std::memcmp(dst, &kIPv6ReadyForQuery[24], 16));

  // Reusing the record for an IPv4 frame clears the upper address words.
  Bytes g = kEthIPv4Hdr;
  g.insert(g.end(), kIPv4Query.begin(), kIPv4Query.end());
  ASSERT_TRUE(NewPacketAllocless(Header(g.size(), g.size()), g, 1, p));
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  uint8_t src[4];
  std::memcpy(src, &p.SrcAddr0, 4);
  EXPECT_EQ(src[0], 10);
  EXPECT_EQ(src[3], 3);
}

TEST(DecodeTest, NineFlagBits) {
  Bytes f = kEthIPv4Hdr;
  f.insert(f.end(), kIPv4Query.begin(), kIPv4Query.end());
  f[E4T + 12] = 0x51;  // NS
  f[E4T + 13] = 0xFF;
  TcpPacket p;
  ASSERT_TRUE(NewPacketAllocless(Header(f.size(), f.size()), f, 1, p));
  EXPECT_EQ(p.Flags, 0x1FF);
}

TEST(PacketTest, SaveAndCloneOwnership) {
  Bytes buf = kEthIPv4Hdr;
  buf.insert(buf.end(), kIPv4Query.begin(), kIPv4Query.end());
  TcpPacket p;
  ASSERT_TRUE(NewPacketAllocless(Header(buf.size(), buf.size()), buf, 1, p));

  TcpPacket clone = p.Clone();
  EXPECT_TRUE(clone.Saved);
  EXPECT_FALSE(p.Saved);
  EXPECT_NE(clone.Payload.data(), p.Payload.data());
  EXPECT_EQ(clone.GetSrc(), p.GetSrc());
  EXPECT_EQ(clone.Seq, p.Seq);

  TcpPacket saved = p;
  saved.Save();
  EXPECT_TRUE(saved.Saved);
  const uint8_t* savedData = saved.Payload.data();
  saved.Save();  // a saved packet is left alone
  EXPECT_EQ(saved.Payload.data(), savedData);

  // The capture buffer is reused for the next frame: the copies keep their bytes.
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(Bytes(clone.Payload.begin(), clone.Payload.end()), kQueryPayload);
  EXPECT_EQ(Bytes(saved.Payload.begin(), saved.Payload.end()), kQueryPayload);

  // A clone of a saved packet shares its payload, which outlives the original record.
  TcpPacket shared;
  {
    TcpPacket original = clone;
    shared = original.Clone();
    EXPECT_EQ(shared.Payload.data(), original.Payload.data());
  }
  clone = TcpPacket{};
  EXPECT_EQ(Bytes(shared.Payload.begin(), shared.Payload.end()), kQueryPayload);
}

TEST(PacketTest, EmptyPayloadSaves) {
  TcpPacket p;
  p.Save();
  EXPECT_TRUE(p.Saved);
  EXPECT_TRUE(p.Payload.empty());
  EXPECT_TRUE(p.Clone().Payload.empty());
}

}  // namespace
}  // namespace zurid::capture
