// The collector must not be the bottleneck of one agent at full speed: datagrams are offered
// at 50,000 per second (text lines as the agent's encoder writes them, and the binary form),
// received, folded and written into SQLite; the counters show the rate kept up and the CPU
// the collector used for it (target: under one core). Then the family page of 1,000 families,
// rendered from the store (target: under 100 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "collect/collector.h"
#include "collect/udp_receiver.h"
#include "collect/views.h"
#include "delivery/aggregator_sender.h"
#include "util/gob_encoder.h"

namespace zc = zurid::collect;
namespace zm = zurid::metrics;

namespace {

constexpr int kFamilies = 5000;  // the agent's default number of remembered families
constexpr double kRate = 50000;  // datagrams per second offered
constexpr double kSeconds = 4;

double cpuSeconds(int who) {
  rusage r{};
  getrusage(who, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Datagrams as the agent's senders build them: text lines packed to about 512 bytes, or binary
// lists of 50 observations; family seconds of tput, time_us, latency_us and affected rows.
std::vector<std::string> datagrams(bool binary) {
  std::vector<zm::Observation> obs;
  const char* suffixes[] = {".tput", ".time_us", ".latency_us", ".affected_rows.tput"};
  for (int f = 0; f < kFamilies; ++f)
    for (int k = 0; k < 4; ++k)
      obs.push_back(zm::Observation{
          42, fmt::format("host.queries.q.{:016x}{}", 0x9e3779b97f4a7c15ULL * (f + 1), suffixes[k]),
          double(f % 97 + 1) * (k + 1), 'c', zm::Ts(0), 0});
  std::vector<std::string> out;
  if (binary) {
    std::string scratch;
    for (std::size_t i = 0; i < obs.size(); i += 50) {
      std::string d;
      zurid::util::gob::EncodeObservationStream<zm::Observation>(
          std::span<const zm::Observation>(obs).subspan(i, std::min<std::size_t>(50, obs.size() - i)), d,
          scratch);
      out.push_back(std::move(d));
    }
    return out;
  }
  std::string buf;
  for (const auto& o : obs) {
    zurid::delivery::encodeObservation(o, buf);
    if (buf.size() >= zurid::delivery::kTextDatagramThreshold) {
      out.push_back(buf);
      buf.clear();
    } else {
      buf.push_back('\n');
    }
  }
  if (!buf.empty()) out.push_back(buf);
  return out;
}

void BM_DatagramsIntoSqlite(benchmark::State& state) {
  const bool binary = state.range(0) != 0;
  const auto dgrams = datagrams(binary);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("zurid-collect-bench-{}", ::getpid());
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    auto store = zc::OpenStore("", dir.string());
    if (!store) {
      state.SkipWithError(store.error().msg.c_str());
      return;
    }
    zc::BadInput bad;
    zc::Writer writer(**store, zc::WriterOptions{});
    auto rx = zc::UdpReceiver::Listen("127.0.0.1:0", writer, bad);
    if (!rx) {
      state.SkipWithError(rx.error().msg.c_str());
      return;
    }
    (*rx)->Start();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>((*rx)->Port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const double cpu0 = cpuSeconds(RUSAGE_SELF), mine0 = cpuSeconds(RUSAGE_THREAD);
    const auto t0 = std::chrono::steady_clock::now();
    const auto total = static_cast<uint64_t>(kRate * kSeconds);
    // Paced in slices of a millisecond: 50 datagrams each.
    uint64_t sent = 0;
    std::size_t next = 0;
    while (sent < total) {
      const auto due = t0 + std::chrono::microseconds(static_cast<int64_t>(double(sent) / kRate * 1e6));
      std::this_thread::sleep_until(due);
      for (int i = 0; i < 50 && sent < total; ++i, ++sent) {
        const std::string& d = dgrams[next];
        next = (next + 1) % dgrams.size();
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
    // Everything read, then everything written (the receiver hands over its last seconds at
    // the stop, the writer commits at the close).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((*rx)->Received() < total && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t received = (*rx)->Received();
    (*rx)->Stop();
    writer.Close();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double collectorCpu = (cpuSeconds(RUSAGE_SELF) - cpu0) - (cpuSeconds(RUSAGE_THREAD) - mine0);
    ::close(fd);
    state.SetIterationTime(wall);
    state.counters["offered_per_s"] = double(total) / wall;
    state.counters["received_pct"] = 100.0 * double(received) / double(total);
    state.counters["received_per_s"] = double(received) / wall;
    state.counters["rows_written"] = double(writer.Written());
    state.counters["collector_cores"] = collectorCpu / wall;
    state.counters["bad"] = double(bad.Total(zc::InputKind::datagram));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DatagramsIntoSqlite)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("binary")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_FamilyPage1000(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("zurid-collect-page-{}", ::getpid());
  std::filesystem::remove_all(dir);
  auto store = zc::OpenStore("", dir.string());
  if (!store) {
    state.SkipWithError(store.error().msg.c_str());
    return;
  }
  // 1,000 registered families with a point in each of the last 60 seconds.
  const uint32_t now = 1765800000;
  zc::Batch b;
  for (uint64_t f = 1; f <= 1000; ++f) {
    b.families.push_back({f * 0x9e3779b97f4a7c15ULL,
                          fmt::format("SELECT c{} FROM t{} WHERE id = ? AND x > ?", f, f % 37), now});
    for (uint32_t s = 0; s < 60; ++s) {
      zc::PointRow p;
      p.key = zc::FamilyKey{now - s, 42, "q", f * 0x9e3779b97f4a7c15ULL, ""};
      p.calls = double(f % 13 + 1);
      p.timeUs = p.calls * double(f);
      p.latencyUs = double(f);
      p.rows = p.calls;
      b.points.push_back(p);
    }
  }
  if (auto r = (*store)->Write(b); !r) {
    state.SkipWithError(r.error().msg.c_str());
    return;
  }
  std::size_t bytes = 0;
  const int part = static_cast<int>(state.range(0));
  auto rows = (*store)->Families(zc::Window{now - 59, now + 1});
  for (auto _ : state) {
    if (part == 0) {  // the whole page: the store's query and the HTML
      auto out = zc::WebHandle(**store, zc::HttpIn{"GET", "/?window=1m", "", "", "", "", {}}, now);
      bytes = out.body.size();
      benchmark::DoNotOptimize(out);
    } else if (part == 1) {  // the query alone
      auto r = (*store)->Families(zc::Window{now - 59, now + 1});
      benchmark::DoNotOptimize(r);
    } else {  // the HTML alone
      auto html = zc::FamiliesHtml(*rows, zc::Window{now - 59, now + 1}, zc::SortKey::time, "/family/", true);
      bytes = html.size();
      benchmark::DoNotOptimize(html);
    }
  }
  state.counters["page_bytes"] = double(bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FamilyPage1000)->Arg(0)->Arg(1)->Arg(2)->ArgName("part")->Unit(benchmark::kMillisecond);

}  // namespace
