// Digest registration: the agent's CPU per registered digest (batch copy, JSON encoding, TLS
// and HTTP over a kept-alive loopback connection; the server runs on other threads and is not
// counted), and the hand-off into the digest queue while the API is slow or dead: it must stay
// a non-blocking enqueue (or drop) whatever the registration task is waiting for.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <thread>

#include "delivery/digest_registration.h"
#include "delivery/test_api_server.h"

namespace zd = zurid::delivery;
namespace zt = zurid::testing;

namespace {

std::vector<zd::Query> makeBatch(size_t n) {
  std::vector<zd::Query> v;
  for (size_t i = 0; i < n; ++i) {
    v.push_back(zd::Query{0x9e3779b97f4a7c15ULL * (i + 1), 0, "",
                          fmt::format("select a, b, c from orders_{} where id = ? and state in (...)", i)});
  }
  return v;
}

void BM_RegisterDigests(benchmark::State& state) {
  zt::TrustTestCA();
  zt::TestApiServer server;
  zd::Client client("t", server.BaseURI(),
                    std::make_shared<zurid::net::Transport>(zurid::net::TransportOptions{}));
  const auto batch = makeBatch(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto b = batch;
    zd::flushQueries(client, b);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["requests"] = static_cast<double>(server.Requests().size());
  state.counters["connections"] = static_cast<double>(server.Connections());
}
BENCHMARK(BM_RegisterDigests)->Arg(500)->Arg(50)->Unit(benchmark::kMicrosecond);

// Arg 0: the API answers after 30 s; arg 1: nothing listens on the API port.
void BM_QueueQueryDigestWhileApiStalls(benchmark::State& state) {
  zt::TrustTestCA();
  auto server = std::make_unique<zt::TestApiServer>();
  server->SetHandler([](const auto&) { return zt::Reply{200, "{}", {}, std::chrono::seconds(30)}; });
  zd::Client client("t",
                    state.range(0) == 0 ? server->BaseURI()
                                        : "https://127.0.0.1:" + std::to_string(zt::FreePort()) + "/api",
                    std::make_shared<zurid::net::Transport>(zurid::net::TransportOptions{}));
  client.timeout = std::chrono::seconds(5);
  zd::DigestQueue queue(500);
  std::thread task([&] {
    zd::SendDigestsToAPI(
        client, 0, queue, nullptr, [](auto, auto, auto) {}, std::chrono::milliseconds(100));
  });

  const zd::Query q{0x1234, 0, "", "select a, b, c from orders where id = ?"};
  uint64_t queued = 0, dropped = 0;
  for (auto _ : state) {
    if (zd::QueueQueryDigest(q, queue)) {
      ++queued;
    } else {
      ++dropped;
    }
  }
  state.counters["queued"] = static_cast<double>(queued);
  state.counters["dropped"] = static_cast<double>(dropped);
  queue.close();
  server.reset();  // ends a reply being delayed
  task.join();
}
BENCHMARK(BM_QueueQueryDigestWhileApiStalls)->Arg(0)->Arg(1);

}  // namespace
