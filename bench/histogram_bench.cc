// What -latency-histogram adds to the aggregator's traffic: the query events of a capture (the
// JSON lines of da-zurid-events, named by ZURID_BENCH_EVENTS) replayed through the metric
// sampler second by second of their own timestamps, every sample sent by the real senders
// (text and binary) to a UDP socket on loopback that counts what arrives. Without the histogram,
// with its buckets sent every second, and with them sent once a minute, side by side; the
// figures are per second of the replay. A capture shorter than the period says little about the
// steady state (its one partial period is sent at the end): ZURID_BENCH_SECONDS=N replays it
// back to back, shifted in time, until N seconds are covered.
//
//   bench/pgbench-capture simple /tmp/pgbench.pcap 20
//   build/tools/events/da-zurid-events --binding 127.0.0.1:55432 /tmp/pgbench.pcap > /tmp/pgbench.jsonl
//   ZURID_BENCH_EVENTS=/tmp/pgbench.jsonl [ZURID_BENCH_SECONDS=600] build/bench/histogram_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "delivery/aggregator_sender.h"
#include "metrics/sample_metrics.h"

namespace zm = zurid::metrics;

namespace {

struct Timed {
  int64_t ns;  // capture time
  zurid::pgsql::EventPtr event;
};

const std::vector<Timed>& events() {
  static const std::vector<Timed> ev = [] {
    std::vector<Timed> out;
    const char* path = std::getenv("ZURID_BENCH_EVENTS");
    if (!path) return out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line);
      auto e = std::make_shared<zurid::pgsql::QueryEvent>();
      const std::string action = j["action"];
      e->action = action == "execute"   ? zurid::pgsql::QueryAction::Execute
                  : action == "prepare" ? zurid::pgsql::QueryAction::Prepare
                  : action == "close"   ? zurid::pgsql::QueryAction::Close
                                        : zurid::pgsql::QueryAction::Query;
      e->query = std::stoull(j["query_id"].get<std::string>());
      e->verb = j["verb"];
      e->database = j["database"];
      e->user = j["user"];
      e->origin = j["origin"];
      e->errors = j["error"];
      e->affectedRows = j["affected_rows"];
      e->duration = zurid::util::Duration(j["duration_ns"].get<int64_t>());
      out.push_back(Timed{j["timestamp"].get<int64_t>(), std::move(e)});
    }
    return out;
  }();
  return ev;
}

// A UDP socket on loopback that adds up what it receives until told to stop.
struct Counter {
  int fd = -1, port = 0;
  std::atomic<uint64_t> bytes{0}, datagrams{0};
  std::atomic<bool> stop{false};
  std::thread task;
  Counter() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 64 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    task = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          bytes += static_cast<uint64_t>(n);
          ++datagrams;
        } else if (stop) {
          return;
        }
      }
    });
  }
  ~Counter() {
    stop = true;
    task.join();
    ::close(fd);
  }
};

void BM_DatagramBytesPerSecond(benchmark::State& state) {
  const auto& ev = events();
  if (ev.empty()) {
    state.SkipWithError("set ZURID_BENCH_EVENTS to the events of a capture (see the top of this file)");
    return;
  }
  const bool histogram = state.range(0) != 0, binary = state.range(1) != 0;
  const auto period = std::chrono::seconds(state.range(0) == 0 ? 60 : state.range(0));
  uint64_t bytes = 0, datagrams = 0, points = 0;
  const int64_t once = ev.back().ns / 1'000'000'000 - ev.front().ns / 1'000'000'000 + 1;
  const char* want = std::getenv("ZURID_BENCH_SECONDS");
  const int64_t loops = std::max<int64_t>(1, want ? (std::atoll(want) + once - 1) / once : 1);
  const double seconds = static_cast<double>(once * loops);
  for (auto _ : state) {
    zm::SampleMetricsOptions o;
    o.latencyHistogram = histogram;
    o.latencyHistogramPeriod = period;
    zm::MetricSampler s(42, false, o);
    zurid::util::Chan<zm::Sample> q(1 << 20);
    int64_t second = ev.front().ns / 1'000'000'000;
    auto flush = [&](int64_t sec, bool last = false) {
      if (auto smp = s.OnSecondTick(zurid::util::Time(std::chrono::seconds(sec)), last)) {
        points += smp->GetNumMetrics();
        q.send(std::move(*smp));
      }
    };
    for (int64_t loop = 0; loop < loops; ++loop) {
      for (const auto& [ns, e] : ev) {
        for (; ns / 1'000'000'000 + loop * once > second; ++second) flush(second + 1);
        s.OnEvent(*e);
      }
    }
    flush(second + 1, true);  // the input's end: the partial period leaves too
    q.close();
    Counter c;
    const std::string addr = "127.0.0.1:" + std::to_string(c.port);
    const auto now = [&] { return zurid::util::Time(std::chrono::seconds(second + 1)); };
    auto r = binary ? zurid::delivery::RunSendGobsToAggregator(q, 1u << 30, nullptr, addr, 50, now)
                    : zurid::delivery::RunSendToAggregator(q, 1u << 30, nullptr, addr, now);
    if (!r) state.SkipWithError(r.error().msg.c_str());
    // Everything sent is in the socket's buffer by now; let the counter read it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bytes = c.bytes;
    datagrams = c.datagrams;
  }
  state.counters["bytes_per_s"] = static_cast<double>(bytes) / seconds;
  state.counters["datagrams_per_s"] = static_cast<double>(datagrams) / seconds;
  state.counters["points_per_s"] =
      static_cast<double>(points) / static_cast<double>(state.iterations()) / seconds;
  state.counters["capture_s"] = seconds;
}
// histogram: 0 off, else the period in seconds (1: the buckets every second; 60: the default).
BENCHMARK(BM_DatagramBytesPerSecond)
    ->ArgNames({"histogram", "binary"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({60, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({60, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
