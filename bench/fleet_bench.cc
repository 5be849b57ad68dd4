// The agents of the fleet benchmark (bench/fleet runs it): ZURID_FLEET_AGENTS simulated agents
// (host ids 1, 2, ...), each with ZURID_FLEET_FAMILIES query families of its own, each sending
// one sample a second for ZURID_FLEET_SECONDS seconds through the agent's own binary sender (50
// observations per datagram) to the collectors of ZURID_FLEET_TARGETS ("host:port,host:port",
// agents dealt round-robin). Per family and second: calls, time, mean latency and two latency
// buckets. Prints what it sent, for the script to hold the store against.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "delivery/aggregator_sender.h"
#include "metrics/sample.h"

namespace zm = zurid::metrics;

namespace {

int env(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

void BM_FleetAgents(benchmark::State& state) {
  const char* targets = std::getenv("ZURID_FLEET_TARGETS");
  if (!targets) {
    state.SkipWithError("run through bench/fleet (ZURID_FLEET_TARGETS names the collectors)");
    return;
  }
  std::vector<std::string> to;
  for (std::string_view t = targets; !t.empty();) {
    const auto comma = t.find(',');
    to.emplace_back(t.substr(0, comma));
    t.remove_prefix(comma == std::string_view::npos ? t.size() : comma + 1);
  }
  const int agents = env("ZURID_FLEET_AGENTS", 20), families = env("ZURID_FLEET_FAMILIES", 1000),
            seconds = env("ZURID_FLEET_SECONDS", 30);
  uint64_t observations = 0;
  for (auto _ : state) {
    using Clock = std::chrono::system_clock;
    const auto start = std::chrono::ceil<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(1);
    std::vector<std::thread> threads;
    std::vector<uint64_t> sent(static_cast<std::size_t>(agents));
    for (int a = 0; a < agents; ++a) {
      threads.emplace_back([&, a] {
        zurid::util::Chan<zm::Sample> q(4);
        std::thread sender([&] {
          (void)zurid::delivery::RunSendGobsToAggregator(q, 10, nullptr,
                                                         to[static_cast<std::size_t>(a) % to.size()], 50);
        });
        for (int s = 0; s < seconds; ++s) {
          const auto at = start + std::chrono::seconds(s);
          std::this_thread::sleep_until(at);
          const auto ts = static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
          zm::Sample smp(static_cast<uint64_t>(a + 1), zm::Ts(ts));
          for (int f = 0; f < families; ++f) {
            const uint64_t id =
                (static_cast<uint64_t>(a + 1) << 32 | static_cast<uint64_t>(f)) * 0x9e3779b97f4a7c15ull;
            const std::string name = fmt::format("host.queries.q.{:016x}", id);
            const double calls = 10, lat = 200 + f % 500;
            smp.Add(zm::Specimen{name + ".tput", calls, 'c'});
            smp.Add(zm::Specimen{name + ".time_us", calls * lat, 'c'});
            smp.Add(zm::Specimen{name + ".latency_us", lat, 'c'});
            smp.Add(zm::Specimen{name + ".latency.b61.tput", 9, 'c'});
            smp.Add(zm::Specimen{name + ".latency.b90.tput", 1, 'c'});
          }
          sent[static_cast<std::size_t>(a)] += smp.GetNumMetrics();
          q.send(std::move(smp));
        }
        q.close();
        sender.join();
      });
    }
    for (auto& t : threads) t.join();
    for (uint64_t n : sent) observations += n;
  }
  state.counters["observations"] = static_cast<double>(observations);
  state.counters["family_seconds"] = static_cast<double>(agents) * families * seconds;
}
BENCHMARK(BM_FleetAgents)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
