// Decoder throughput on a pgbench-like simple-protocol exchange (Query, RowDescription, DataRow,
// CommandComplete, ReadyForQuery), fed from memory the way reassembly hands segments over.
// The whole-process figure (capture file in, JSON out) is measured with da-zurid-events itself.
#include <benchmark/benchmark.h>

#include <thread>

#include "pgsql/wire.h"

namespace {

using namespace zurid::pgsql;
using namespace zurid::pgsql::testing;

void BM_SimpleQueryExchange(benchmark::State& state) {
  EventQueue events(kEventQueueCapacity);
  std::jthread drain([&] {
    while (events.recv()) {
    }
  });
  PostgreSQLConnectionState st(&events, std::make_shared<const DecoderSettings>());
  st.OnClear();
  ChunkStream req("127.0.0.1:40000"), resp("127.0.0.1:55432");
  Bytes login = Startup({{"user", "bench"}, {"database", "benchdb"}});
  Bytes loginOk = cat({AuthOk(), KeyData(1, 2), Ready()});
  req.Append(login);
  st.OnRequest(At(0), &req);
  resp.Append(loginOk);
  st.OnResponse(At(0), &resp);
  Bytes q = Query("SELECT abalance FROM pgbench_accounts WHERE aid = 57321;");
  Bytes answer = cat({RowDesc({"abalance"}), DataRow("0"), Complete("SELECT 1"), Ready()});
  int64_t t = 1;
  for (auto _ : state) {
    st.OnReset();
    req.Clear();
    req.Append(q);
    st.OnRequest(At(t), &req);
    resp.Clear();
    resp.Append(answer);
    st.OnResponse(At(t + 1), &resp);
    t += 2;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(q.size() + answer.size()));
  events.close();
}
BENCHMARK(BM_SimpleQueryExchange);

}  // namespace
