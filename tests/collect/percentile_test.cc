// The latency distribution end to end: a generated capture with a known latency mix, read by the
// agent with -latency-histogram, sent to a running collector; the collector's percentiles
// against the exact ones of the events tool's durations over the same file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "collect/collector_process.h"
#include "collect/go_tool.h"
#include "collect/store.h"

namespace zurid::collect {
namespace {

// Nearest rank: the smallest duration with at least q * n durations at or below it.
double exact(const std::vector<double>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * sorted.size() - 1e-9)));
  return sorted[rank - 1];
}

TEST(Percentiles, OfAGeneratedLatencyMixAreWithinFivePercentOfTheExactOnes) {
  if (testing::FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed: no capture";
  testing::CollectorProcess c;
  ASSERT_EQ(std::count(c.lines.begin(), c.lines.end(), '\n'), 2) << c.Log();
  const auto pcap = c.dir / "latency.pcap";
  int st = 0;
  const std::string gen =
      testing::RunCapture(fmt::format("python3 '{}/bench/gen-pgsql-capture' latency '{}' --count 20000 2>&1",
                                      ZURID_SOURCE_DIR, pcap.string()),
                          &st);
  ASSERT_EQ(st, 0) << gen;

  // The exact durations, as the events tool decodes them from the same file.
  const std::string events = testing::RunCapture(
      fmt::format("'{}' --binding 127.0.0.1:55432 --log-level 2 '{}'", ZURID_EVENTS_BIN, pcap.string()), &st);
  ASSERT_EQ(st, 0);
  std::vector<double> us;
  uint64_t family = 0;
  std::istringstream in(events);
  for (std::string line; std::getline(in, line);) {
    const auto e = nlohmann::json::parse(line);
    us.push_back(static_cast<double>(e["duration_ns"].get<int64_t>()) / 1000);
    family = std::stoull(e["query_id"].get<std::string>());
  }
  ASSERT_EQ(us.size(), 20000u);
  std::sort(us.begin(), us.end());

  const std::string caLine = c.lines.substr(c.lines.find('\n') + 1);
  const std::string agent = fmt::format(
      "env SSL_CERT_FILE='{}' '{}' -api-token={} -host-id=42 -binding=127.0.0.1:55432 -dump-file='{}' "
      "-latency-histogram -fetch-config=false -aggr-uri=127.0.0.1:{} '{}' -run-dir='{}' -lock-dir='{}' "
      "-log-type=stderr >'{}' 2>&1",
      caLine.substr(14, caLine.find('\n') - 14), ZURID_AGENT_BIN, c.token, pcap.string(), c.udpPort,
      c.lines.substr(0, c.lines.find('\n')), c.runDir.string(), c.dir.string(),
      (c.dir / "agent.log").string());
  ASSERT_EQ(std::system(agent.c_str()), 0) << testing::ReadFile(c.dir / "agent.log");

  auto store = OpenStore("", c.dataDir.string());
  ASSERT_TRUE(store) << store.error().msg;
  FamilySummary got;
  EXPECT_TRUE(testing::WaitFor([&] {
    auto f = (*store)->Families(Window{0, UINT32_MAX});
    if (!f) return false;
    for (const auto& r : *f)
      if (r.id == family) got = r;
    return got.calls == 20000;
  })) << got.calls
      << " calls arrived; agent log:\n"
      << testing::ReadFile(c.dir / "agent.log") << "\ncollector log:\n"
      << c.Log();
  ASSERT_TRUE(got.latency.known());
  struct Case {
    const char* name;
    double q, got;
  };
  for (const Case& k : {Case{"p50", 0.5, got.latency.p50}, Case{"p95", 0.95, got.latency.p95},
                        Case{"p99", 0.99, got.latency.p99}, Case{"p99.9", 0.999, got.latency.p999}}) {
    const double want = exact(us, k.q);
    EXPECT_LE(std::abs(k.got / want - 1), 0.05)
        << k.name << ": collector " << k.got << " us, exact " << want << " us";
  }
  // The mix is what the generator promised: p99 among the slow, p99.9 at the top of them.
  EXPECT_GE(exact(us, 0.99), 50e3);
  EXPECT_LT(exact(us, 0.5), 2e3);
}

}  // namespace
}  // namespace zurid::collect
