// Cost of the connection sniffer over a real capture, beside the cost of reading and decoding
// the same frames, and memory per tracked idle connection.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/pcap.h"
#include "log/log.h"
#include "metrics/self_metrics.h"
#include "tcp/sniffer.h"

using namespace zurid;

namespace {

const std::string kCapture = std::string(ZURID_FIXTURES_DIR) + "/bulk_midstream_sample.pcap";
const std::string kBinding = "127.0.0.1:55432";

// Consumes every segment: reads all readable bytes and drops them.
class ConsumingHandler : public tcp::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  bool OnRequest(util::Time, tcp::TcpReader* r) override { return eat(r); }
  bool OnResponse(util::Time, tcp::TcpReader* r) override { return eat(r); }

 private:
  bool eat(tcp::TcpReader* r) {
    if (!r) return true;
    buf_.resize(r->RemainingBytes());
    r->Read(buf_);
    benchmark::DoNotOptimize(buf_.data());
    r->Clear();
    return true;
  }
  std::vector<uint8_t> buf_;
};

struct Totals {
  uint64_t packets = 0, bytes = 0;
};

void report(benchmark::State& state, const Totals& t) {
  state.counters["pkts"] = double(t.packets);
  state.counters["ns/pkt"] = benchmark::Counter(
      double(t.packets), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(int64_t(state.iterations() * t.bytes));
  state.SetItemsProcessed(int64_t(state.iterations() * t.packets));
}

// Baseline: open the file, read and decode every frame (allocation-free loop), optionally with
// the sniffer's filter installed.
void BM_ReadAndDecode(benchmark::State& state, bool withFilter) {
  if (!std::filesystem::exists(kCapture)) return state.SkipWithError("capture file absent");
  Totals t;
  for (auto _ : state) {
    auto h = capture::Pcap::OpenOffline(kCapture);
    if (!h) return state.SkipWithError(h.error().msg.c_str());
    if (withFilter)
      (void)(*h)->Setfilter(
          "ip and tcp and ((dst host 127.0.0.1 and dst port 55432) or (src host 127.0.0.1 and src port "
          "55432))");
    t = {};
    (*h)->LoopWithCallbackAllocless(0, [&](capture::TcpPacket& p) {
      t.packets++;
      t.bytes += p.Payload.size();
      return false;
    });
  }
  report(state, t);
}
BENCHMARK_CAPTURE(BM_ReadAndDecode, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadAndDecode, filtered, true)->Unit(benchmark::kMillisecond);

// The sniffer in sync mode over the same file: filter, table, reassembly, a consuming handler.
void BM_SnifferSync(benchmark::State& state) {
  if (!std::filesystem::exists(kCapture)) return state.SkipWithError("capture file absent");
  log::SetLevel(log::WARN);
  Totals t;
  for (auto _ : state) {
    auto s = tcp::NewTcpDumpSniffer(kCapture, kBinding, {}, nullptr,
                                    [] { return std::make_unique<ConsumingHandler>(); });
    if (!s) return state.SkipWithError(s.error().msg.c_str());
    (*s)->Run(8000);
  }
  // Totals for the counters, from one plain read.
  auto h = capture::Pcap::OpenOffline(kCapture);
  (*h)->LoopWithCallbackAllocless(0, [&](capture::TcpPacket& p) {
    t.packets++;
    t.bytes += p.Payload.size();
    return false;
  });
  report(state, t);
}
BENCHMARK(BM_SnifferSync)->Unit(benchmark::kMillisecond);

// BM_SnifferSync wired as the agent runs it: connection events go to the sniffer-events sampler
// and a packet-statistics task asks the sniffer for its counters every tick (here every 10 ms,
// a hundred times the agent's rate); a drain stands in for the aggregator sender. The time is
// the capture thread's, as in BM_SnifferSync; starting and joining the tasks is not timed.
void BM_SnifferSyncWithSelfMetrics(benchmark::State& state) {
  if (!std::filesystem::exists(kCapture)) return state.SkipWithError("capture file absent");
  log::SetLevel(log::WARN);
  util::Chan<metrics::Sample> stats(32);
  std::jthread drain([&] {
    while (stats.recv()) {
    }
  });
  for (auto _ : state) {
    auto s = tcp::NewTcpDumpSniffer(kCapture, kBinding, {}, nullptr,
                                    [] { return std::make_unique<ConsumingHandler>(); });
    if (!s) return state.SkipWithError(s.error().msg.c_str());
    state.PauseTiming();
    auto events = std::make_shared<tcp::ConnectionEventChan>(64);
    (*s)->ConnectionEvent = events;
    std::stop_source stop;
    const metrics::TickSource tick{std::chrono::milliseconds(10), stop.get_token()};
    std::thread sampler([&] { metrics::SampleSnifferEvents(*events, tick, stats, 1, false); });
    std::thread packetStats([&] { metrics::SamplePacketStats(kCapture, **s, tick, stats, 1, false); });
    state.ResumeTiming();
    (*s)->Run(8000);
    state.PauseTiming();
    events->close();
    stop.request_stop();
    sampler.join();
    packetStats.join();
    state.ResumeTiming();
  }
  stats.close();
  Totals t;
  auto h = capture::Pcap::OpenOffline(kCapture);
  (*h)->LoopWithCallbackAllocless(0, [&](capture::TcpPacket& p) {
    t.packets++;
    t.bytes += p.Payload.size();
    return false;
  });
  report(state, t);
}
BENCHMARK(BM_SnifferSyncWithSelfMetrics)->Unit(benchmark::kMillisecond);

// A packet source that opens `n` connections, one request segment each.
class ManyClients : public capture::TcpPacketGenerator {
 public:
  explicit ManyClients(int n) : n_(n) {}
  void BreakLoop() override {}
  void Close() override {}
  int32_t Datalink() override { return 1; }
  util::Result<capture::TcpPacket> GetPacket() override { return util::Fail(capture::kEOF); }
  util::Result<capture::Stat> GetStats() override { return capture::Stat{}; }
  void LoopWithCallback(int c, capture::PacketCallback cb) override { LoopWithCallbackAllocless(c, cb); }
  void LoopWithCallbackAllocless(int, capture::PacketCallback cb) override {
    static const uint8_t q[] = {'Q', 0, 0, 0, 13, 's', 'e', 'l', 'e', 'c', 't', ' ', '1', 0};
    capture::TcpPacket p;
    p.DstAddr0 = 0x0100007f;  // 127.0.0.1 in wire order
    p.Dest = 55432;
    p.Flags = capture::ACK | capture::PSH;
    p.Payload = q;
    for (int i = 0; i < n_; i++) {
      p.SrcAddr0 = 0x0000000a | uint32_t(i / 60000 + 1) << 24;  // 10.0.0.x
      p.Source = uint16_t(1024 + i % 60000);
      p.Seq = 1000;
      p.AckSeq = 5000;
      cb(p);
    }
    if (hook) hook();
  }
  util::Result<void> Setfilter(const std::string&) override { return {}; }
  std::function<void()> hook;

 private:
  int n_;
};

// Heap bytes per tracked idle connection (handler excluded: an empty one), with max-conn
// connections in the table.
void BM_MemoryPerConnection(benchmark::State& state) {
  log::SetLevel(log::WARN);
  const int n = int(state.range(0));
  double perConn = 0;
  for (auto _ : state) {
    struct Empty : tcp::TcpConnectionHandler {
      void OnClear() override {}
      void OnReset() override {}
      bool OnRequest(util::Time, tcp::TcpReader*) override { return true; }
      bool OnResponse(util::Time, tcp::TcpReader*) override { return true; }
    };
    auto src = std::make_unique<ManyClients>(n);
    auto* raw = src.get();
    auto s = tcp::TcpConnectionSniffer::setup(std::move(src), kBinding, "HVtestDEV", {}, nullptr,
                                              [] { return std::make_unique<Empty>(); });
    if (!s) return state.SkipWithError(s.error().msg.c_str());
    size_t before = 0, after = 0, handlers = 0;
    before = mallinfo2().uordblks;
    raw->hook = [&] {
      after = mallinfo2().uordblks;
      handlers = (*s)->ConnectionCount();
    };
    (*s)->Run(n);
    perConn = double(after - before) / double(handlers ? handlers : 1);
    handlers = handlers - 0;
    state.counters["conns"] = double(handlers);
    state.counters["handler_B"] = double(sizeof(Empty));
  }
  state.counters["bytes/conn"] = perConn;
}
BENCHMARK(BM_MemoryPerConnection)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
