// Frame decoding per frame, and a whole capture file read through the handle and the decoder
// next to a bare pcap_loop that only counts packets on the same file.
//
// The file is $ZURID_BENCH_PCAP, or the largest bundled reference capture.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/pcap.h"
#include "capture/tcp_packet.h"

namespace {

using zurid::capture::TcpPacket;
using Bytes = std::vector<uint8_t>;

std::string BenchFile() {
  if (const char* f = std::getenv("ZURID_BENCH_PCAP")) return f;
  return std::string(ZURID_FIXTURES_DIR) + "/bulk_midstream_sample.pcap";
}

// Ethernet IPv4: 10.1.2.3:40000 -> 10.0.0.5:5432, Query "SELECT 1".
const Bytes kEthIPv4Query = {
    0,    0,    0,    0,    0,    0,   0,    0,    0,    0,   0,   0,    0x08, 0x00,  //
    0x45, 0,    0,    0x36, 0,    1,   0x40, 0,    0x40, 6,   0,   0,    10,   1,
    2,    3,    10,   0,    0,    5,  //
    0x9C, 0x40, 0x15, 0x38, 0,    0,   0,    0x64, 0,    0,   0,   0xC8, 0x50, 0x18,
    0xFF, 0xFF, 0,    0,    0,    0,  //
    'Q',  0,    0,    0,    0x0D, 'S', 'E',  'L',  'E',  'C', 'T', ' ',  '1',  0};
// Ethernet IPv6: [::1]:5432 -> [::1]:40000, ReadyForQuery.
const Bytes kEthIPv6Rfq = {0,    0,    0,    0,    0,   0,    0, 0,    0, 0,  0, 0, 0x86, 0xDD,  //
                           0x60, 0,    0,    0,    0,   0x1A, 6, 0x40, 0, 0,  0, 0, 0,    0,    0,    0,
                           0,    0,    0,    0,    0,   0,    0, 1,                                       //
                           0,    0,    0,    0,    0,   0,    0, 0,    0, 0,  0, 0, 0,    0,    0,    1,  //
                           0x15, 0x38, 0x9C, 0x40, 0,   0,    0, 7,    0, 0,  0, 9, 0x50, 0x18, 0xFF, 0xFF,
                           0,    0,    0,    0,    'Z', 0,    0, 0,    5, 'I'};
// Ethernet VLAN: rejected at the link layer.
Bytes VlanFrame() {
  Bytes f = kEthIPv4Query;
  f[12] = 0x81;
  return f;
}

void DecodeOne(benchmark::State& state, const Bytes& f) {
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
  TcpPacket p;
  for (auto _ : state) {
    bool ok = zurid::capture::NewPacketAllocless(h, f, 1, p);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p.Payload.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(DecodeOne, eth_ipv4_query, kEthIPv4Query);
BENCHMARK_CAPTURE(DecodeOne, eth_ipv6_rfq, kEthIPv6Rfq);
BENCHMARK_CAPTURE(DecodeOne, eth_vlan_rejected, VlanFrame());

// Every frame of the file, held in memory: the decoder alone, per frame.
void DecodeFileFramesInMemory(benchmark::State& state) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* h = pcap_open_offline(BenchFile().c_str(), errbuf);
  if (!h) return state.SkipWithError(errbuf);
  std::vector<std::pair<pcap_pkthdr, Bytes>> frames;
  pcap_pkthdr* hdr;
  const u_char* data;
  while (pcap_next_ex(h, &hdr, &data) == 1) frames.push_back({*hdr, Bytes(data, data + hdr->caplen)});
  int dlt = pcap_datalink(h);
  pcap_close(h);
  TcpPacket p;
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& [fh, f] : frames)
      n += zurid::capture::NewPacketAllocless(fh, f, dlt, p) ? p.Payload.size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(DecodeFileFramesInMemory)->Unit(benchmark::kMillisecond);

// The baseline: libpcap reads the file and a C callback counts the frames.
void FileBarePcapLoop(benchmark::State& state) {
  size_t frames = 0;
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_open_offline(BenchFile().c_str(), errbuf);
    if (!h) return state.SkipWithError(errbuf);
    frames = 0;
    pcap_loop(
        h, 0, [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<size_t*>(user); },
        reinterpret_cast<u_char*>(&frames));
    pcap_close(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(FileBarePcapLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The handle as the connection sniffer uses it: every frame decoded into the reused record and
// handed to a callback that looks at the payload.
void FileHandleAlloclessLoop(benchmark::State& state) {
  size_t packets = 0, bytes = 0;
  for (auto _ : state) {
    auto h = zurid::capture::Pcap::OpenOffline(BenchFile());
    if (!h) return state.SkipWithError(h.error().msg.c_str());
    packets = bytes = 0;
    (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
      ++packets;
      bytes += p.Payload.size();
      return false;
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets));
  state.counters["tcp_packets"] = static_cast<double>(packets);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(FileHandleAlloclessLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The allocating loop (a fresh record per packet), for comparison.
void FileHandleLoop(benchmark::State& state) {
  size_t packets = 0;
  for (auto _ : state) {
    auto h = zurid::capture::Pcap::OpenOffline(BenchFile());
    if (!h) return state.SkipWithError(h.error().msg.c_str());
    packets = 0;
    (*h)->LoopWithCallback(0, [&](TcpPacket&) { return ++packets, false; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets));
}
BENCHMARK(FileHandleLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
