// Events per second through the sample collector (registration, filter chain, samples) with
// families shaped like a busy server: a few thousand query ids, every family already
// registered, mostly plain queries and executions with a trickle of errors, and a clock that
// moves one second per `perSecond` events. Almost nothing is sampled: the probability filter
// takes a continuously seen family about once per 360 seconds, and its budget caps the rest.
// The fixed memory of the sketches and the remembered ids is printed before the runs.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "metrics/sample_stats.h"
#include "pgsql/query_event.h"

namespace zm = zurid::metrics;
using zurid::pgsql::QueryAction;
using namespace std::chrono_literals;

namespace {

std::vector<zurid::pgsql::EventPtr> makeEvents(std::size_t n) {
  std::mt19937_64 rng(7);
  const QueryAction actions[] = {QueryAction::Query,   QueryAction::Query,   QueryAction::Query,
                                 QueryAction::Execute, QueryAction::Execute, QueryAction::Prepare,
                                 QueryAction::Close};
  std::vector<zurid::pgsql::EventPtr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<zurid::pgsql::QueryEvent>();
    const uint64_t family = 1 + rng() % 3000;
    e->action = actions[rng() % 7];
    e->query = 0x9e3779b97f4a7c15ULL * family;
    e->database = "app";
    e->user = "svc";
    e->origin = fmt::format("10.1.{}.{}:{}", rng() % 4, rng() % 250, 30000 + rng() % 20000);
    e->digest = fmt::format("select a, b from t{} where id = ?", family);
    e->SetText(fmt::format("SELECT a, b FROM t{} WHERE id = {}", family, rng() % 100000));
    e->duration = zurid::util::Duration(50'000 + rng() % 5'000'000);
    e->timestamp = zurid::util::Time(std::chrono::seconds(1447409070));
    if (rng() % 1000 == 0) e->errors = "42P01";
    if (rng() % 3 == 0) e->tags = {{"app", fmt::format("web{}", rng() % 10)}};
    out.push_back(std::move(e));
  }
  return out;
}

const auto& events() {
  static const auto ev = makeEvents(1 << 16);
  return ev;
}

// Small blocks and the large ones the allocator maps on their own.
std::size_t heapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Rig {
  explicit Rig(std::vector<zm::filter::FilterPtr> configured = {}) {
    zm::SampleStatsOptions o;
    o.hostID = 42;
    o.configured = std::move(configured);
    auto c = zm::SampleCollector::New(
        std::move(o), [this](uint64_t, std::string_view) { return ++registered, true; }, &samples, states,
        [this] { return now; });
    if (!c) throw std::runtime_error(c.error().msg);
    collector = std::move(*c);
  }
  uint64_t registered = 0;  // the registration task keeps up
  zurid::util::Chan<zm::QuerySample> samples{64};
  zurid::util::Chan<zm::SampleState> states{1 << 18};
  zurid::util::Time now{std::chrono::seconds(1447409070)};
  std::unique_ptr<zm::SampleCollector> collector;
};

void run(benchmark::State& state, Rig& rig) {
  const auto& ev = events();
  const std::size_t perSecond = static_cast<std::size_t>(state.range(0));
  // Warm up: every family registered and seen once.
  for (const auto& e : ev) rig.collector->OnEvent(zm::SampleEventAdapter<zurid::pgsql::QueryEvent>(*e));
  std::vector<zm::SampleState> dropStates;
  std::size_t i = 0, sinceTick = 0, sampled = 0;
  for (auto _ : state) {
    rig.collector->OnEvent(zm::SampleEventAdapter<zurid::pgsql::QueryEvent>(*ev[i++ & (ev.size() - 1)]));
    if ((i & 0xffff) == 0) {  // the consumers of the collector's queues
      rig.states.try_recv_all(dropStates);
      dropStates.clear();
      while (rig.samples.try_recv()) ++sampled;
    }
    if (++sinceTick == perSecond) {
      sinceTick = 0;
      rig.now += 1s;
    }
  }
  while (rig.samples.try_recv()) ++sampled;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["sampled"] = static_cast<double>(sampled);
}

void BM_SampleStatsOnEvent(benchmark::State& state) {
  Rig rig;
  run(state, rig);
}
// One simulated second per 2 million events (the target rate) and per 100000 events.
BENCHMARK(BM_SampleStatsOnEvent)->Arg(2'000'000)->Arg(100'000);

// With a blacklist pattern configured: every eligible text is matched.
void BM_SampleStatsWithBlacklist(benchmark::State& state) {
  Rig rig({*zm::filter::pattern::New("", "(?i)pg_sleep|password")});
  run(state, rig);
}
BENCHMARK(BM_SampleStatsWithBlacklist)->Arg(2'000'000);

// Fixed memory, measured as the heap the structures take when they are made.
void printFixedMemory() {
  std::size_t before = heapInUse();
  auto sketch = zm::NewSketch(7500);
  const std::size_t probability = heapInUse() - before;
  before = heapInUse();
  auto limit = zm::NewSketch(zm::filter::SampleRateLimit);
  const std::size_t limitBytes = heapInUse() - before;
  before = heapInUse();
  auto audit = zm::NewSketch(128);
  const std::size_t auditBytes = heapInUse() - before;
  before = heapInUse();
  auto lru = zurid::util::Lru::New(5000);
  const std::size_t remembered = heapInUse() - before;
  before = heapInUse();
  {
    Rig rig;
    std::printf(
        "fixed memory: probability sketch (7500 slots) %zu B, limit sketch (120) %zu B, audit sketch (128) "
        "%zu B, "
        "remembered ids (5000) %zu B; whole collector with its queues %zu B\n",
        probability, limitBytes, auditBytes, remembered, heapInUse() - before);
  }
  std::fflush(stdout);
}

const int printed = (printFixedMemory(), 0);

}  // namespace
