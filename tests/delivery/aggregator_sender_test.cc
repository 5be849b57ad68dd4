/*
 * Checks the path from metric samples to UDP datagrams: observations become text lines or gob
 * values, are packed, and go to a loopback sink or an in-memory client. Tests that deliver samples
 * fill a channel, close it, run the sender on the same thread with a fixed clock, and then look at
 * what arrived. The channel has to be closed before the run, or the sender would go on waiting for
 * more. Other tests cover the line encoder, the choice of client by network and address, and the
 * errors when none can be created.
 */
#include "delivery/aggregator_sender.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "delivery/aggregator_client.h"
#include "delivery/udp_sink.h"
#include "log/log.h"
#include "util/gob_encoder.h"

namespace zurid::delivery {
namespace {

using namespace std::chrono_literals;
using metrics::Observation;
using metrics::Sample;
using metrics::Specimen;
using metrics::Ts;
using ::testing::HasSubstr;
using testing::UdpSink;

constexpr uint32_t kNow = 1447409070;
// The extra 400 ms put the clock between two whole seconds, so a sample stamped kNow - 10 is
// really 10.4 s old. The age test below thereby pins down that ages are compared in whole seconds.
util::Time nowTime() { return util::Time(std::chrono::seconds(kNow)) + 400ms; }

std::string line(const Observation& o) {
  std::string b;
  encodeObservation(o, b);
  return b;
}

// The host comes first and is left out when it is 0. Type t takes nanoseconds and prints
// microseconds, so 1.5e6 becomes 1500us and 1 becomes 0.001us. Numbers have no exponent and just
// enough digits to read back the same double, as 1e21, 1e-7 and 0.1 + 0.2 show. The timestamp is
// not part of the line.
TEST(EncodeObservation, LineFormOfEachTypeLetter) {
  struct Case {
    Observation o;
    std::string_view want;
  } const cases[] = {
      {{42, "host.queries.q.0123456789abcdef.tput", 8, 'c', Ts(kNow), 0},
       "42 host.queries.q.0123456789abcdef.tput 8 c"},
      {{0, "host.totals.queries.tput", 8, 'c', Ts(kNow), 0}, "host.totals.queries.tput 8 c"},
      {{7, "a.b", 0.5, 'g', Ts(kNow), 0}, "7 a.b 0.5 g"},
      {{7, "a.b", 12000, 'd', Ts(kNow), 0}, "7 a.b 12000 d"},
      {{7, "a.b", 1e21, 'c', Ts(kNow), 0}, "7 a.b 1000000000000000000000 c"},
      {{7, "a.b", 1e-7, 'c', Ts(kNow), 0}, "7 a.b 0.0000001 c"},
      {{7, "a.b", 0.1 + 0.2, 'c', Ts(kNow), 0}, "7 a.b 0.30000000000000004 c"},
      {{7, "a.b", -3, 'c', Ts(kNow), 0}, "7 a.b -3 c"},
      {{7, "a.b", 1.5e6, 't', Ts(kNow), 0}, "7 a.b 1500us t"},
      {{7, "a.b", 1, 't', Ts(kNow), 0}, "7 a.b 0.001us t"},
      {{7, "a.b", std::nan(""), 'g', Ts(kNow), 0}, "7 a.b NaN g"},
      {{7, "a.b", -std::numeric_limits<double>::infinity(), 'g', Ts(kNow), 0}, "7 a.b -Inf g"},
      {{std::numeric_limits<uint64_t>::max(), "a", 1, 'c', Ts(kNow), 0}, "18446744073709551615 a 1 c"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.o), c.want);

  // Appends to what is there, without a line feed.
  std::string b = "x\n";
  encodeObservation({1, "n", 2, 'c', Ts(kNow), 0}, b);
  EXPECT_EQ(b, "x\n1 n 2 c");

  try {
    line({1, "n", 2, 'x', Ts(kNow), 0});
    FAIL() << "no error for an unknown type letter";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unimplemented typex");
  }
}

// A sample whose points all have lines of `lineLen` bytes (host 9, value 1, type c).
Sample sampleOfLines(std::size_t n, std::size_t lineLen, uint32_t ts = kNow) {
  Sample s(9, Ts(ts));
  // The fixed parts of a line take 6 bytes, so a lineLen of 72 leaves 66 for the name. lineLen
  // must be at least 11: names start out as five characters, such as m1000, and the unsigned
  // subtraction in the loop would wrap below that.
  const std::size_t nameLen = lineLen - std::string_view("9  1 c").size();
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = fmt::format("m{}", 1000 + i);
    name.append(nameLen - name.size(), 'x');
    s.Add(Specimen{name, 1, 'c'});
  }
  return s;
}

// Runs the text sender to its end and returns the datagrams received. Nothing reads q while it is
// being filled, so its capacity of 32 has to hold all samples passed in.
std::vector<std::string> sendText(std::vector<Sample> samples, uint32_t maxAge = kMaxSampleAge) {
  UdpSink sink;
  EXPECT_TRUE(sink.ok());
  util::Chan<Sample> q(32);
  for (auto& s : samples) q.send(std::move(s));
  q.close();
  util::Chan<int> done(1);
  auto r = RunSendToAggregator(q, maxAge, &done, sink.address(), nowTime);
  EXPECT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(done.try_recv(), 1);
  return sink.drain();
}

TEST(TextSender, PacksLinesUpTo512BytesOverUdp) {
  // Lines and feeds up to 511 bytes stay below the threshold: one datagram, closed by a
  // line feed (7*72 + 6 = 510, and 255 + 1 + 255 = 511, each plus the final feed).
  auto d = sendText({sampleOfLines(7, 72)});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].size(), 511u);
  EXPECT_EQ(d[0].back(), '\n');
  d = sendText({sampleOfLines(2, 255)});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].size(), 512u);
  EXPECT_EQ(d[0].back(), '\n');

  // A line that brings the buffer to 512 or more closes the datagram without a feed.
  d = sendText({sampleOfLines(2, 256)});  // 256 + 1 + 256 = 513
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].size(), 513u);
  EXPECT_NE(d[0].back(), '\n');

  // Many lines: every datagram but the last holds at least 512 bytes and ends mid-stream
  // without a feed; the last ends with one; every line arrives whole, once.
  Sample big = sampleOfLines(100, 60);
  auto obs = big.GetObservations();
  d = sendText({std::move(big)});
  // With a feed between lines of 60 bytes, eight lines make 487 bytes and the ninth brings 548,
  // which closes the datagram. So 100 lines give eleven datagrams of nine lines and a twelfth with
  // the last line and its feed, 61 bytes.
  ASSERT_GT(d.size(), 1u);
  std::vector<std::string> got;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i + 1 < d.size()) {
      EXPECT_GE(d[i].size(), 512u);
      EXPECT_LT(d[i].size(), 512u + 60u);
      EXPECT_NE(d[i].back(), '\n');
    } else {
      EXPECT_EQ(d[i].back(), '\n');
    }
    // In a datagram closed without a feed the last search gives npos, and what remains is the last
    // line. After a closing feed nothing remains, so the loop ends without adding an empty line.
    std::string_view rest = d[i];
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      got.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
  }
  std::vector<std::string> want;
  for (const auto& o : obs) want.push_back(line(o));
  // Sorting both sides leaves the order of the points open, while the comparison still catches a
  // lost, doubled or cut line.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(TextSender, DropsSamplesOlderThanMaxAgeAndSkipsEmptyOnes) {
  log::ScopedCapture logs;
  // With the limit of 10, age 11 is dropped and age 10 is kept. edge is sent last, so its arrival
  // also shows that neither the dropped sample nor the empty one stops the sender.
  Sample old(9, Ts(kNow - 11)), edge(9, Ts(kNow - 10)), empty(9, Ts(kNow));
  old.Add(Specimen{"old.point", 1, 'c'});
  edge.Add(Specimen{"edge.point", 2, 'c'});
  auto d = sendText({std::move(old), std::move(empty), std::move(edge)});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "9 edge.point 2 c\n");
  EXPECT_EQ(logs.Count("sample is too old"), 1u);
  EXPECT_TRUE(logs.Contains("sample is too old (11>10) numObs=1 obs[0]=old.point"))
      << ::testing::PrintToString(logs.Lines());
}

TEST(TextSender, InMemoryClientCollectsLinesAndAddsMissingFeeds) {
  Sample s(0, Ts(kNow));
  s.Add(Specimen{"agents.hv_pgsql_query.queries.tput", 5, 'd'});
  util::Chan<Sample> q(4);
  q.send(std::move(s));
  q.close();
  ASSERT_TRUE(RunSendToAggregator(q, kMaxSampleAge, nullptr, kDummyClientAddress, nowTime));
  EXPECT_EQ(DummyClientPayload(), "agents.hv_pgsql_query.queries.tput 5 d\n");

  auto c = NewClient("udp", kDummyClientAddress);
  ASSERT_TRUE(c);
  EXPECT_EQ(DummyClientPayload(), "") << "a new in-memory client starts empty";
  ASSERT_TRUE((*c)->SendMessage("a 1 c"));
  ASSERT_TRUE((*c)->SendMessage("b 2 c\n"));
  // An empty message adds nothing, not even the feed that the first message was given.
  ASSERT_TRUE((*c)->SendMessage(""));
  EXPECT_EQ(DummyClientPayload(), "a 1 c\nb 2 c\n");
}

TEST(AggregatorClient, NewClientChoosesByNetworkAndReportsBadAddresses) {
  auto bad = NewClient("tcp", "127.0.0.1:8032");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "unsupported network type: tcp");
  for (auto net : {"udp", "udp4"}) EXPECT_TRUE(NewClient(net, "127.0.0.1:8032")) << net;
  for (auto addr : {"127.0.0.1", "[::1", "a:b:8032", "udp://127.0.0.1:8032"}) {
    auto c = NewClient("udp", addr);
    EXPECT_FALSE(c) << addr;
  }
  EXPECT_FALSE(NewClient("udp4", "[::1]:8032")) << "an IPv6 destination on an IPv4 socket";
}

TEST(AggregatorClient, UdpClientOnIpv6Loopback) {
  auto c = UDPClient("udp6", "[::1]:8032");
  if (!c) GTEST_SKIP() << "no IPv6 here: " << c.error().msg;
  EXPECT_EQ((*c)->dst().ss_family, AF_INET6);
}

TEST(Senders, ClientThatCannotBeCreatedIsAnError) {
  util::Chan<Sample> q(1);
  util::Chan<int> done(1);
  // q is open and empty here, so a sender that read from it before creating its client would wait
  // forever.
  auto r = RunSendToAggregator(q, kMaxSampleAge, &done, "no-port-here", nowTime);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, ::testing::StartsWith("unable to create UDP client: "));
  EXPECT_THAT(r.error().msg, HasSubstr("missing port in address"));
  auto g = RunSendGobsToAggregator(q, kMaxSampleAge, &done, "no-port-here", 50, nowTime);
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().msg, ::testing::StartsWith("unable to create UDP client: "));
  EXPECT_EQ(done.try_recv(), std::nullopt);
}

TEST(SendersDeathTest, TaskBodyEndsTheProcessWithOneFatalLine) {
  // This style starts the test binary anew for the child instead of continuing from a fork, which
  // matters when the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  util::Chan<Sample> q(1);
  EXPECT_EXIT(SendToAggregator(q, kMaxSampleAge, nullptr, "no-port-here"), ::testing::ExitedWithCode(1),
              "unable to create UDP client: address no-port-here: missing port in address");
}

TEST(BinarySender, BatchesObservationsAndEachDatagramIsAWholeStream) {
  UdpSink sink;
  ASSERT_TRUE(sink.ok());
  Sample s(42, Ts(kNow));
  for (int i = 0; i < 120; ++i) s.Add(Specimen{fmt::format("p{}", i), double(i), 'c'});
  util::Chan<Sample> q(4);
  q.send(std::move(s));
  q.close();
  util::Chan<int> done(1);
  ASSERT_TRUE(RunSendGobsToAggregator(q, kMaxSampleAge, &done, sink.address(), 50, nowTime));
  EXPECT_EQ(done.try_recv(), 1);
  auto d = sink.drain();
  ASSERT_EQ(d.size(), 3u);
  const auto defs = util::gob::ObservationTypeDefinitions();
  std::vector<std::size_t> counts;
  for (const auto& dg : d) {
    // UDP may lose or reorder datagrams, so each one carries the type definitions and can be
    // decoded without the others.
    ASSERT_TRUE(dg.starts_with(defs)) << "a datagram without the type definitions";
    // Value message: length, type id 66 (ff 84), 0, then the element count.
    std::string_view v = std::string_view(dg).substr(defs.size());
    auto at = v.find("\xff\x84");
    ASSERT_NE(at, std::string_view::npos);
    // Gob writes an unsigned number below 128 as a single byte, so the byte after the two id bytes
    // and the 0 is the whole count. Batches of 128 or more would need a longer decode here.
    counts.push_back(static_cast<unsigned char>(v[at + 3]));
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{50, 50, 20}));
}

}  // namespace
}  // namespace zurid::delivery
