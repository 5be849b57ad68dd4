#pragma once
// TcpPacket: one decoded TCP segment. Decoding fills a reused record whose payload borrows the
// capture buffer (valid until the next frame); Save/Clone make the payload owned.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/deadline.h"

struct pcap_pkthdr;

namespace zurid::capture {

// TCP flag bits as Flags holds them: ((tcp[12] & 1) << 8) | tcp[13].
enum TcpFlag : uint16_t {
  FIN = 0x001,
  SYN = 0x002,
  RST = 0x004,
  PSH = 0x008,
  ACK = 0x010,
  URG = 0x020,
  ECE = 0x040,
  CWR = 0x080,
  NS = 0x100,
};

struct TcpPacket {
  // Addresses as raw bytes: word i holds address bytes 4i..4i+3 in wire order (first byte in
  // the word's lowest-addressed byte). IPv4 uses word 0 only.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;
  bool IsRequest = false;
  bool Saved = false;
  bool IsIPv4 = true;
  util::Time Timestamp{};
  std::span<const uint8_t> Payload;

  // Makes the payload owned (a copy of exactly its length); a saved packet is left alone.
  void Save();
  // A record with all fields copied and an owned payload; a saved source shares its memory.
  TcpPacket Clone() const;
  std::string GetSrc() const;
  std::string GetDst() const;

 private:
  std::shared_ptr<const uint8_t[]> owned_;
};

// Decodes a frame into `out`; false when the frame is not a TCP segment this decoder accepts.
// Never reads outside `frame`.
bool NewPacketAllocless(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int linkType, TcpPacket& out);
std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, std::span<const uint8_t> frame, int linkType);

}  // namespace zurid::capture
