// The binary datagrams decoded by the format's reference implementation: a small Go program
// (standard library only, built offline into a temporary directory) reads each datagram as
// a fresh stream into []Observation and prints what it got.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "delivery/aggregator_sender.h"
#include "delivery/udp_sink.h"

namespace zurid::delivery {
namespace {

namespace fs = std::filesystem;
using metrics::Sample;
using metrics::Specimen;
using metrics::Ts;

// The current time both in the samples and in the clock handed to the sender, so the samples are 0
// or 3 seconds old whenever the tests run.
constexpr uint32_t kNow = 1447409070;

// Keeps spaces in a path from splitting a shell argument; the path itself must not contain a
// single quote.
std::string quoted(const fs::path& p) { return fmt::format("'{}'", p.string()); }

// Returns the command's standard output; standard error comes along only if the command redirects
// it. The status is 0 for exit code 0, -1 if popen fails, and otherwise what pclose returns.
std::string runCapture(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *status = ::pclose(f);
  return out;
}

// Builds the Go program once for the suite and runs it on datagrams. An empty dir_ means there is
// nothing to run and skips the tests; a directory with built_ still false means the build failed,
// and fails them with the build log.
class GoOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v go >/dev/null 2>&1") != 0) return;
    // An array, not a pointer to a literal: mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/zurid-gob-oracle-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "gopath");
    // Everything the Go tool writes stays in the temporary directory, and it may not fetch.
    std::string cmd = fmt::format(
        "cd {0} && env GOENV=off GOCACHE={1} GOPATH={2} GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local "
        "GOSUMDB=off CGO_ENABLED=0 go build -o {3} {4} 2>&1",
        quoted(dir_), quoted(dir_ / "cache"), quoted(dir_ / "gopath"), quoted(dir_ / "oracle"),
        quoted(fs::path(ZURID_SOURCE_DIR) / "tests/delivery/gob_oracle/main.go"));
    int status = 0;
    buildLog_ = runCapture(cmd, &status);
    built_ = status == 0;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (dir_.empty()) GTEST_SKIP() << "go is not installed";
    ASSERT_TRUE(built_) << buildLog_;
  }

  // Decodes each datagram on its own; one JSON result per datagram.
  static std::vector<nlohmann::json> decode(const std::vector<std::string>& datagrams) {
    std::string args;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      fs::path p = dir_ / fmt::format("dgram{}", i);
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the program reads it.
      std::ofstream(p, std::ios::binary) << datagrams[i];
      args.append(" ").append(quoted(p));
    }
    int status = 0;
    std::string out = runCapture(quoted(dir_ / "oracle").append(args), &status);
    // A datagram that doesn't decode is reported in its JSON line, not through the exit status.
    EXPECT_EQ(status, 0) << out;
    std::vector<nlohmann::json> res;
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto nl = out.find('\n', pos);
      // Without a final newline nl is npos, and substr() cuts the huge length down to what is
      // left.
      res.push_back(nlohmann::json::parse(out.substr(pos, nl - pos)));
      pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return res;
  }

  static inline fs::path dir_;
  static inline bool built_ = false;
  static inline std::string buildLog_;
};

using Row = std::tuple<uint64_t, std::string, double, int, uint32_t, double>;

TEST_F(GoOracle, DecodesEveryDatagramOfTheBinarySenderOnItsOwn) {
  testing::UdpSink sink;
  ASSERT_TRUE(sink.ok());
  Sample big(42, Ts(kNow)), small(0, Ts(kNow - 3));
  std::vector<Row> want;
  const char types[] = {'c', 'd', 'g', 't'};
  // Compared exactly later on, so they include 1/3, which has no finite binary form, and 5e-324,
  // the smallest positive double.
  const double values[] = {0, 0.5, 1e21, -3, 12000, 1500000, 1.0 / 3, 5e-324};
  for (int i = 0; i < 120; ++i) {
    Specimen sp{fmt::format("host.queries.q.{:016x}.tput", 0x1000 + i), values[i % 8],
                static_cast<uint8_t>(types[i % 4])};
    // Recorded before the move below takes the name away.
    want.emplace_back(42, sp.Name, sp.Value, sp.Type, kNow, 0);
    big.Add(std::move(sp));
  }
  for (int i = 0; i < 3; ++i) {
    Specimen sp{fmt::format("agents.n{}", i), double(i), 'd'};
    want.emplace_back(0, sp.Name, sp.Value, sp.Type, kNow - 3, 0);
    small.Add(std::move(sp));
  }
  // The sender runs on this thread after both sends, so the queue must have room for both samples.
  util::Chan<Sample> q(4);
  q.send(std::move(big));
  q.send(std::move(small));
  q.close();
  auto now = [] { return util::Time(std::chrono::seconds(kNow)); };
  ASSERT_TRUE(RunSendGobsToAggregator(q, kMaxSampleAge, nullptr, sink.address(), 50, now));
  auto dgrams = sink.drain();
  ASSERT_EQ(dgrams.size(), 4u);

  auto results = decode(dgrams);
  ASSERT_EQ(results.size(), 4u);
  std::vector<std::size_t> counts;
  std::vector<Row> got;
  for (const auto& r : results) {
    ASSERT_FALSE(r.contains("error")) << r.dump();
    counts.push_back(r["obs"].size());
    for (const auto& o : r["obs"]) {
      got.emplace_back(o["Host"].get<uint64_t>(), o["Name"].get<std::string>(), o["Value"].get<double>(),
                       o["Type"].get<int>(), o["Timestamp"].get<uint32_t>(), o["Rate"].get<double>());
    }
  }
  // 120 specimens at 50 a datagram give 50, 50 and 20; the second sample starts a datagram of its
  // own with 3.
  EXPECT_EQ(counts, (std::vector<std::size_t>{50, 50, 20, 3}));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(GoOracle, RejectsACorruptedDatagram) {
  // Guards the oracle itself: a truncated stream must not decode.
  testing::UdpSink sink;
  Sample s(1, Ts(kNow));
  s.Add(Specimen{"a.b", 1, 'c'});
  util::Chan<Sample> q(1);
  q.send(std::move(s));
  q.close();
  auto now = [] { return util::Time(std::chrono::seconds(kNow)); };
  ASSERT_TRUE(RunSendGobsToAggregator(q, kMaxSampleAge, nullptr, sink.address(), 50, now));
  auto d = sink.drain();
  ASSERT_EQ(d.size(), 1u);
  // The last message now announces one byte more than the datagram holds.
  d[0].pop_back();
  auto r = decode(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].contains("error")) << r[0].dump();
}

}  // namespace
}  // namespace zurid::delivery
