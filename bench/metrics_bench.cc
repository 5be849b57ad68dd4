// Events per second through the metric sampler, with families shaped like a busy server:
// a few thousand query ids, a handful of databases and users, some hundred client hosts
// (each connection on its own port), a few dozen verbs, tags on some queries, a trickle
// of errors, and one flush per simulated second.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "metrics/sample_metrics.h"

namespace zm = zurid::metrics;
using namespace std::chrono_literals;

namespace {

std::vector<std::shared_ptr<zurid::pgsql::QueryEvent>> makeEvents(std::size_t n) {
  std::mt19937_64 rng(7);
  using zurid::pgsql::QueryAction;
  const QueryAction actions[] = {QueryAction::Query,   QueryAction::Query,   QueryAction::Query,
                                 QueryAction::Execute, QueryAction::Execute, QueryAction::Prepare,
                                 QueryAction::Close};
  const char* verbs[] = {"select", "insert", "update", "delete", "begin", "commit", "set", "show"};
  std::vector<std::string> dbs, users, hosts;
  for (int i = 0; i < 8; ++i) dbs.push_back(fmt::format("App_DB_{}", i));
  for (int i = 0; i < 20; ++i) users.push_back(fmt::format("svc-user-{}", i));
  for (int i = 0; i < 200; ++i) hosts.push_back(fmt::format("10.1.{}.{}", i / 50, i % 250));
  std::vector<std::shared_ptr<zurid::pgsql::QueryEvent>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<zurid::pgsql::QueryEvent>();
    e->action = actions[rng() % 7];
    e->query = 0x9e3779b97f4a7c15ULL * (1 + rng() % 3000);
    e->database = dbs[rng() % dbs.size()];
    e->user = users[rng() % users.size()];
    e->origin = fmt::format("{}:{}", hosts[rng() % hosts.size()], 30000 + rng() % 20000);
    e->verb = verbs[rng() % 8];
    e->affectedRows = rng() % 100;
    e->duration = zurid::util::Duration(50'000 + rng() % 5'000'000);
    if (rng() % 100 == 0) e->errors = "42P01";
    if (rng() % 3 == 0)
      e->tags = {{"app", fmt::format("web{}", rng() % 10)}, {"route", fmt::format("r{}", rng() % 40)}};
    out.push_back(std::move(e));
  }
  return out;
}

const auto& events() {
  static const auto ev = makeEvents(1 << 16);
  return ev;
}

void BM_SamplerOnEvent(benchmark::State& state) {
  const auto& ev = events();
  zm::SampleMetricsOptions o;
  o.latencyHistogram = state.range(1) != 0;
  o.latencyHistogramPeriod = 1s;  // the buckets leave with every flush
  zm::MetricSampler s(42, false, o);
  const std::size_t perSecond = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0, sinceFlush = 0;
  zurid::util::Time t(std::chrono::seconds(1447409070));
  for (auto _ : state) {
    s.OnEvent(*ev[i++ & (ev.size() - 1)]);
    if (++sinceFlush == perSecond) {
      sinceFlush = 0;
      t += 1s;
      benchmark::DoNotOptimize(s.OnSecondTick(t));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Flush every 2 million events (one second at the target rate) and every 100000 events; without
// and with -latency-histogram, side by side.
BENCHMARK(BM_SamplerOnEvent)
    ->ArgNames({"per_second", "histogram"})
    ->Args({2'000'000, 0})
    ->Args({2'000'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1});

// The sampler's cost per event with every flush counted, over one whole histogram period (a
// minute of simulated seconds, starting at a period's end, so that the buckets leave once, at the
// last second): without the histogram, with the buckets sent every second (a period of 1 s), and
// with them sent once a minute (the default period). The durations are drawn anew every second
// (outside the timing): replaying the same ones would fill no more buckets in a minute than in
// a second and flatter the once-a-minute flush. Drawn from one range for every family (50 us to
// 5 ms: each family fills most of 53 buckets, the worst case), or around each family's own
// typical duration (own_latency: a few powers of two per family, as statements behave).
void BM_SamplerOverAPeriod(benchmark::State& state) {
  static const auto ev = makeEvents(1 << 16);
  std::mt19937_64 rng(11);
  const bool ownLatency = state.range(2) != 0;
  auto redraw = [&] {
    for (const auto& e : ev) {
      if (!ownLatency) {
        e->duration = zurid::util::Duration(50'000 + rng() % 5'000'000);
        continue;
      }
      // The family's typical duration, 20 us to 20 ms by its id; each execution within a factor
      // of two of it, one in a hundred ten times slower.
      const double typical = 20'000.0 * std::exp2(static_cast<double>(e->query % 1000) / 100.0);
      const double spread = std::exp2(static_cast<double>(rng() % 2000) / 1000.0 - 1.0);
      const double slow = rng() % 100 == 0 ? 10.0 : 1.0;
      e->duration = zurid::util::Duration(static_cast<int64_t>(typical * spread * slow));
    }
  };
  zm::SampleMetricsOptions o;
  o.latencyHistogram = state.range(1) != 0;
  o.latencyHistogramPeriod = std::chrono::seconds(state.range(1) == 1 ? 1 : 60);
  zm::MetricSampler s(42, false, o);
  const std::size_t perSecond = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0, sinceFlush = 0, points = 0;
  zurid::util::Time t(std::chrono::seconds(1447409100));
  for (auto _ : state) {
    s.OnEvent(*ev[i++ & (ev.size() - 1)]);
    if (++sinceFlush == perSecond) {
      sinceFlush = 0;
      t += 1s;
      auto smp = s.OnSecondTick(t);
      points += smp ? smp->GetNumMetrics() : 0;
      benchmark::DoNotOptimize(smp);
      state.PauseTiming();
      redraw();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["points_per_s"] = static_cast<double>(points) / 60;
}
BENCHMARK(BM_SamplerOverAPeriod)
    ->ArgNames({"per_second", "histogram", "own_latency"})
    ->Args({65'536, 0, 0})
    ->Args({65'536, 1, 0})
    ->Args({65'536, 2, 0})
    ->Args({65'536, 0, 1})
    ->Args({65'536, 2, 1})
    ->Iterations(60 * 65'536);
BENCHMARK(BM_SamplerOverAPeriod)
    ->ArgNames({"per_second", "histogram", "own_latency"})
    ->Args({2'000'000, 0, 0})
    ->Args({2'000'000, 1, 0})
    ->Args({2'000'000, 2, 0})
    ->Iterations(60 * 2'000'000);

// One flush of a second in which every family of the data set was active.
void BM_SamplerFlush(benchmark::State& state) {
  const auto& ev = events();
  zm::SampleMetricsOptions o;
  o.latencyHistogram = state.range(0) != 0;
  o.latencyHistogramPeriod = 1s;  // the buckets leave with the flush
  zm::MetricSampler s(42, false, o);
  zurid::util::Time t(std::chrono::seconds(1447409070));
  std::size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : ev) s.OnEvent(*e);
    state.ResumeTiming();
    auto smp = s.OnSecondTick(t);
    points = smp ? smp->GetNumMetrics() : 0;
    benchmark::DoNotOptimize(smp);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_SamplerFlush)->ArgName("histogram")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole task: a decoder thread counting into the shared sampler while its task runs.
void BM_SampleMetricsTask(benchmark::State& state) {
  const auto& ev = events();
  for (auto _ : state) {
    zurid::util::Chan<zm::Sample> samples(64);
    std::jthread drain([&] {
      while (samples.recv()) {
      }
    });
    zm::SharedSampler sampler(42, false, {});
    std::jthread task([&] { sampler.Run(samples); });
    for (const auto& e : ev) sampler.Put(e);
    sampler.Close();
    task.join();
    samples.close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ev.size()));
}
BENCHMARK(BM_SampleMetricsTask)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
