// Heap allocations per query event on the agent's hot path, in steady state: from the decoder's
// bytes to the sink that counts each event where it was made, in the metric sampler, and hands
// it on to the sample collector (registration, the filter chain), all on the decoder's thread
// as in the agent, so that every allocation is charged to the event that made it. Two
// pgbench-like workloads: a simple-protocol Query (every third with a comment tag) and a prepared execution
// (Bind/Execute of a statement parsed once), each against a few hundred statement families. The sampler's
// once-a-second flush is left out: it allocates once per family and second, not per event. Allocations are
// counted through a replaced global operator new and reported per event and per stage.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "counting_new.h"
#include "metrics/sample_metrics.h"
#include "metrics/sample_stats.h"
#include "pgsql/wire.h"

namespace {

namespace zm = zurid::metrics;
namespace zp = zurid::pgsql;
using namespace zurid::pgsql::testing;

// | 'P' | int32 len | stmt\0 | query\0 | int16 ntypes=0 |
Bytes Parse(std::string_view name, std::string_view sql) {
  return msg('P', cat({cstr(name), cstr(sql), be16(0)}));
}
// | 'B' | int32 len | portal\0 | stmt\0 | int16 0 | int16 1 | int32 len | value | int16 0 |
Bytes Bind(std::string_view stmt, std::string_view value) {
  return msg('B', cat({cstr(""), cstr(stmt), be16(0), be16(1), be32(static_cast<uint32_t>(value.size())),
                       str(value), be16(0)}));
}
// | 'E' | int32 len | portal\0 | int32 maxrows |
Bytes Execute() { return msg('E', cat({cstr(""), be32(0)})); }

constexpr int kFamilies = 300;

// The agent's sink as the decoder sees it (the sampler's counting, then the collector), with
// the allocations of each stage counted apart.
struct CountingSink final : zp::EventSink {
  void Put(zp::EventPtr e) override {
    const uint64_t a0 = zurid::bench::Allocations();
    sampler.OnEvent(*e);
    const uint64_t a1 = zurid::bench::Allocations();
    zm::CollectEvent(*collector, e);
    const uint64_t a2 = zurid::bench::Allocations();
    inSampler += a1 - a0;
    inCollector += a2 - a1;
    ++events;
  }
  zm::MetricSampler sampler{42, false, zm::SampleMetricsOptions{}};
  std::unique_ptr<zm::SampleCollector> collector;
  uint64_t inSampler = 0, inCollector = 0, events = 0;
};

// One connection of a client that runs pgbench-like statements over kFamilies tables, and the
// consumers behind the decoder.
struct Rig {
  explicit Rig(bool prepared) : prepared(prepared) {
    st.OnClear();
    feed(Startup({{"user", "bench_user"}, {"database", "bench_database"}}),
         cat({AuthOk(), KeyData(1, 2), Ready()}));
    zm::SampleStatsOptions o;
    o.hostID = 42;
    auto c = zm::SampleCollector::New(
        std::move(o), [](uint64_t, std::string_view) { return true; }, &samples, states,
        [this] { return now; });
    if (!c) throw std::runtime_error(c.error().msg);
    sink.collector = std::move(*c);
    for (int f = 0; f < kFamilies; ++f) {
      const std::string sql = fmt::format("SELECT abalance FROM pgbench_accounts_{} WHERE aid = $1", f);
      if (prepared) {
        feed(cat({Parse(fmt::format("P_{}", f), sql), Sync()}), cat({msg('1', {}), Ready()}));
        requests.push_back(cat({Bind(fmt::format("P_{}", f), std::to_string(57321 + f)), Execute(), Sync()}));
        answer = cat({msg('2', {}), DataRow("0"), Complete("SELECT 1"), Ready()});
      } else {
        // Every third statement carries a comment tag.
        requests.push_back(Query(fmt::format("SELECT abalance FROM pgbench_accounts_{} WHERE aid = {};{}", f,
                                             57321 + f, f % 3 == 0 ? " /* app=web */" : "")));
        answer = cat({RowDesc({"abalance"}), DataRow("0"), Complete("SELECT 1"), Ready()});
      }
    }
    drainStates();
  }

  // The test stream copies each chunk it is given: those allocations are the harness's, as
  // reassembly hands the decoder borrowed bytes.
  void feed(const Bytes& request, const Bytes& response) {
    st.OnReset();
    uint64_t a = zurid::bench::Allocations();
    req.Clear();
    req.Append(request);
    harness += zurid::bench::Allocations() - a;
    st.OnRequest(At(t), &req);
    a = zurid::bench::Allocations();
    resp.Clear();
    resp.Append(response);
    harness += zurid::bench::Allocations() - a;
    st.OnResponse(At(t + 1), &resp);
    t += 2;
  }
  void drainStates() {
    while (states.try_recv()) {
    }
    while (samples.try_recv()) {
    }
  }

  bool prepared;
  CountingSink sink;
  zp::PostgreSQLConnectionState st{&sink, std::make_shared<const zp::DecoderSettings>()};
  zp::ChunkStream req{"192.168.100.200:54321"}, resp{"192.168.100.1:5432"};
  std::vector<Bytes> requests;
  Bytes answer;
  int64_t t = 0;
  uint64_t harness = 0;

  zurid::util::Chan<zm::QuerySample> samples{1 << 16};
  zurid::util::Chan<zm::SampleState> states{1 << 20};
  zurid::util::Time now = zurid::util::Time(std::chrono::seconds(1'700'000'000));
};

void BM_EventPathAllocations(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  constexpr std::size_t kRound = 64;
  uint64_t decoder = 0, sampler = 0, collector = 0, events = 0;
  std::size_t next = 0;
  auto round = [&](bool count) {
    CountingSink& k = rig.sink;
    const uint64_t a0 = zurid::bench::Allocations(), h0 = rig.harness, s0 = k.inSampler, c0 = k.inCollector,
                   e0 = k.events;
    for (std::size_t i = 0; i < kRound; ++i) rig.feed(rig.requests[next++ % rig.requests.size()], rig.answer);
    const uint64_t a1 = zurid::bench::Allocations(), h1 = rig.harness;
    if (count) {
      sampler += k.inSampler - s0;
      collector += k.inCollector - c0;
      decoder += (a1 - a0) - (h1 - h0) - (k.inSampler - s0) - (k.inCollector - c0);
      events += k.events - e0;
    }
  };
  // Every family, connection and buffer seen once before counting.
  for (std::size_t i = 0; i < 2 * kFamilies / kRound + 2; ++i) round(false);
  rig.drainStates();
  int r = 0;
  for (auto _ : state) {
    round(true);
    if (++r % 256 == 0) {
      state.PauseTiming();
      rig.drainStates();  // the consumers of the states and samples keep up
      state.ResumeTiming();
    }
  }
  const double n = static_cast<double>(events);
  state.counters["allocs_per_event"] = static_cast<double>(decoder + sampler + collector) / n;
  state.counters["decoder"] = static_cast<double>(decoder) / n;
  state.counters["sampler"] = static_cast<double>(sampler) / n;
  state.counters["collector"] = static_cast<double>(collector) / n;
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_EventPathAllocations)->ArgName("prepared")->Arg(0)->Arg(1);

}  // namespace
