// Encoding one 500-point sample for the aggregator, in each wire format: text lines packed
// into datagrams of about 512 bytes, and the binary encoding in batches of 50 per datagram.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <span>
#include <string>
#include <vector>

#include "delivery/aggregator_sender.h"
#include "util/gob_encoder.h"

namespace zd = zurid::delivery;
namespace zm = zurid::metrics;

namespace {

// The 500 names are all distinct: i / 5 picks one of 100 query ids and i % 5 one of the five
// suffixes.
zm::Sample makeSample() {
  zm::Sample s(42, zm::Ts(1447409070));
  const char* suffixes[] = {".tput", ".time_us", ".latency_us", ".affected_rows.tput", ".errors.tput"};
  for (int i = 0; i < 500; ++i) {
    // Mixes whole and fractional values, so the encoders meet both: i = 3 gives 51, i = 4 gives
    // 5.48.
    double v = i % 3 == 0 ? double(i * 17) : i * 1.37;
    s.Add(zm::Specimen{
        fmt::format("host.queries.q.{:016x}{}", 0x9e3779b97f4a7c15ULL * (i / 5 + 1), suffixes[i % 5]), v,
        zm::kTypeCount});
  }
  return s;
}

const std::vector<zm::Observation>& observations() {
  // Built on the first call and kept until exit, so both encoders work on the same points and the
  // span in BM_EncodeBinary500 stays valid.
  static const auto obs = makeSample().GetObservations();
  return obs;
}

void BM_EncodeText500(benchmark::State& state) {
  const auto& obs = observations();
  std::string buf;
  buf.reserve(1024);
  std::size_t bytes = 0, datagrams = 0;
  for (auto _ : state) {
    buf.clear();
    // Restarted on each pass so that the counter describes one sample, while bytes adds up over
    // all passes for the throughput figure.
    datagrams = 0;
    for (const auto& o : obs) {
      zd::encodeObservation(o, buf);
      // Tested after the append, so a datagram ends with the line that reaches the threshold and
      // has no newline after it.
      if (buf.size() >= zd::kTextDatagramThreshold) {
        benchmark::DoNotOptimize(buf.data());
        bytes += buf.size();
        ++datagrams;
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    bytes += buf.size();
    ++datagrams;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["datagrams"] = static_cast<double>(datagrams);
}
BENCHMARK(BM_EncodeText500);

void BM_EncodeBinary500(benchmark::State& state) {
  std::span<const zm::Observation> all(observations());
  std::string buf, scratch;
  std::size_t bytes = 0, datagrams = 0;
  for (auto _ : state) {
    datagrams = 0;
    // 500 observations make ten spans of 50; the min keeps the last span in bounds if the count
    // stops being a multiple of 50.
    for (std::size_t i = 0; i < all.size(); i += 50) {
      zurid::util::gob::EncodeObservationStream(all.subspan(i, std::min<std::size_t>(50, all.size() - i)),
                                                buf, scratch);
      benchmark::DoNotOptimize(buf.data());
      bytes += buf.size();
      ++datagrams;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["datagrams"] = static_cast<double>(datagrams);
}
BENCHMARK(BM_EncodeBinary500);

// Turning the sample into observations, which both senders do first.
void BM_GetObservations500(benchmark::State& state) {
  // Built outside the loop so that only the conversion is timed.
  const zm::Sample s = makeSample();
  for (auto _ : state) benchmark::DoNotOptimize(s.GetObservations());
}
BENCHMARK(BM_GetObservations500);

}  // namespace
