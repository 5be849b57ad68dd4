// `da-zurid-collect serve` against the agent's own senders: datagrams in both forms, the API
// calls, samples over the sibling socket; malformed input of every kind; a clean stop on
// SIGTERM that keeps everything acknowledged; the same into PostgreSQL.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "collect/collector_process.h"
#include "collect/go_tool.h"
#include "collect/pg_server.h"
#include "collect/store.h"
#include "collect/views.h"
#include "delivery/aggregator_sender.h"
#include "delivery/api_client.h"
#include "delivery/metrics_link.h"
#include "util/gob_encoder.h"

namespace zurid::collect {
namespace {

using metrics::Sample;
using metrics::Specimen;
using metrics::Ts;

// Whole seconds of the system clock, the resolution in which samples, check-ins and events are
// stamped. The stamps have to be current because the report and the terminal view at the end of
// the SQLite test look back one hour.
uint32_t now() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// One second of one family as the metric sampler writes it.
Sample familySecond(uint64_t id, uint32_t ts, double calls, double timeUs, std::string_view error = {}) {
  // Each sample stands for host 42. The id is padded to 16 hex digits inside the metric name, so
  // 0xab becomes host.queries.q.00000000000000ab.
  Sample s(42, Ts(ts));
  const std::string f = fmt::format("host.queries.q.{:016x}", id);
  s.Add(Specimen{f + ".tput", calls, 'c'});
  s.Add(Specimen{f + ".time_us", timeUs, 'c'});
  // The mean is derived here, so calls must not be zero: 8 calls in 12000 us give 1500 us, the
  // worst latency the SQLite test expects for kRead.
  s.Add(Specimen{f + ".latency_us", timeUs / calls, 'c'});
  s.Add(Specimen{f + ".affected_rows.tput", calls, 'c'});
  // An error adds a total and a count under its code. The total comes back as the family's errors,
  // the coded one as a row of Errors().
  if (!error.empty()) {
    s.Add(Specimen{f + ".errors.tput", 1, 'c'});
    s.Add(Specimen{f + ".errors." + std::string(error) + ".tput", 1, 'c'});
  }
  // This and the next metric belong to no query family. They travel in each sample so that the
  // tests' exact family counts also show that neither is mistaken for one.
  s.Add(Specimen{"host.dbs.app.tput", calls, 'c'});
  s.Add(Specimen{"agents.hv_pgsql_query.queries.tput", 1000, 'd'});
  return s;
}

// Runs the text sender to its end on the calling thread. The queue is filled before anything reads
// it, hence a capacity above the number of samples, and closed so that the sender finds an end
// instead of waiting for more.
void sendText(int port, std::vector<Sample> samples) {
  util::Chan<Sample> q(samples.size() + 1);
  for (auto& s : samples) q.send(std::move(s));
  q.close();
  ASSERT_TRUE(
      delivery::RunSendToAggregator(q, delivery::kMaxSampleAge, nullptr, fmt::format("127.0.0.1:{}", port)));
}

// The binary sender; `at` is its clock, so seconds of the past are sent as they were.
void sendBinary(int port, std::vector<Sample> samples, uint32_t at, int batch = 3) {
  util::Chan<Sample> q(samples.size() + 1);
  for (auto& s : samples) q.send(std::move(s));
  q.close();
  // The clock is pinned to `at`, so the age of a sample is judged against the test's own second
  // and not against the time the call happens to run.
  auto clock = [at] { return util::Time(std::chrono::seconds(at)); };
  ASSERT_TRUE(delivery::RunSendGobsToAggregator(q, delivery::kMaxSampleAge, nullptr,
                                                fmt::format("127.0.0.1:{}", port), batch, clock));
}

std::shared_ptr<delivery::Client> apiClient(const testing::CollectorProcess& c, const std::string& token) {
  // The agent is told where the API is and which CA to trust by the two printed lines.
  const auto uri = c.lines.substr(0, c.lines.find('\n'));
  // The expected text is rebuilt from the port the collector reported, so a wrong scheme, host or
  // path shows here and not as a failed request later. Callers first check that a newline is
  // present, since both substr calls split on it.
  EXPECT_EQ(uri, fmt::format("-api-uri=https://127.0.0.1:{}/api", c.apiPort));
  const auto certLine = c.lines.substr(c.lines.find('\n') + 1);
  // The prefix is 14 characters long, which is the offset used below to cut out the path up to the
  // end of the line. The variable is set for the whole test process with overwrite, so the
  // certificate of the latest collector replaces that of an earlier one.
  EXPECT_TRUE(certLine.starts_with("SSL_CERT_FILE=")) << c.lines;
  ::setenv("SSL_CERT_FILE", certLine.substr(14, certLine.find('\n') - 14).c_str(), 1);
  // Skipping 9 characters drops "-api-uri=" and leaves the bare address.
  auto client = std::make_shared<delivery::Client>(token, uri.substr(9),
                                                   std::make_shared<net::Transport>(net::TransportOptions{}));
  // Bounds each request, so a collector that does not answer fails the test instead of hanging it.
  client->timeout = std::chrono::seconds(10);
  return client;
}

// Returns a connected stream socket that the caller must close, or -1 when the connect fails, in
// which case the descriptor is closed here.
int connectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed first, because the copy below brings no terminator of its own; the zero bytes after the
  // path end it.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// kRead and kWrite travel as text datagrams and kBinary as a binary one, so a family missing from
// the store points at the form that failed.
constexpr uint64_t kRead = 0x00000000000000ab, kWrite = 0x00000000000000cd, kBinary = 0x00000000000000ef;

// Everything the agent sends, into the store of `c`; returns with the collector still running.
void agentSendsEverything(testing::CollectorProcess& c, Store& view) {
  // A fatal assertion in a void helper leaves the helper alone; the calling test goes on and fails
  // at its own checks.
  ASSERT_TRUE(c.lines.find('\n') != std::string::npos) << "no agent lines; log:\n" << c.Log();
  // Samples over the sibling socket, from the agent's own link; the collector's record comes back.
  util::Chan<metrics::QuerySample> samples(4);
  util::Chan<delivery::MetricAgentData> state(4);
  util::Chan<int> quit(1);
  // The link runs on its own thread because it must carry samples out and bring the collector's
  // record back while this thread feeds one queue and waits on the other.
  std::thread link(
      [&] { delivery::ConnectToMetrics(&samples, state, &quit, c.runDir.string(), 42, {}, {}); });
  metrics::QuerySample qs;
  qs.Query = kRead;
  qs.Database = "app";
  qs.User = "alice";
  qs.Origin = "10.1.2.3";
  qs.Host = 42;
  qs.Ts = now();
  qs.Latency = 0.0125;
  qs.ConnectionId = "c-1";
  // An older agent that did not redact passwords: the collector does before it stores.
  qs.Query = kWrite;
  // Sent under kWrite, so the password lands in a sample the SQLite test reads back as '***' and
  // also searches for in the report.
  qs.Text = "ALTER ROLE app PASSWORD 'hunter2'";
  samples.send(qs);
  qs.Query = kRead;
  qs.Text = "SELECT * FROM accounts WHERE id = 7";
  samples.send(qs);
  // The record is awaited before the sample queue is closed, since closing is what ends the link.
  // Without a record the wait gives up after 20 seconds.
  auto data = state.recv_until(util::SystemNow() + std::chrono::seconds(20));
  samples.close();
  EXPECT_EQ(quit.recv(), 1);
  // Joined before the fatal assertion below: returning with the thread still joinable would
  // terminate the whole test program.
  link.join();
  ASSERT_TRUE(data) << "no MetricAgentData from the collector";
  EXPECT_EQ(data->Type, 1);
  EXPECT_EQ(data->Name, "collector");
  // The socket gives no answer per sample, so the store is polled until one shows up. The kRead
  // sample was sent last.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto s = view.Samples(kRead, Window{0, UINT32_MAX}, 10);
    return s && !s->empty();
  })) << c.Log();

  // The API calls, answered as the service answers them.
  auto api = apiClient(c, c.token);
  // Registers the digest text of each family. The datagrams carry ids and numbers alone, so this
  // call is where the views get the statement text from.
  EXPECT_TRUE(api->Queries
                  .BulkCreate({{kRead, 0, "", "SELECT * FROM accounts WHERE id = ?"},
                               {kWrite, 0, "", "UPDATE accounts SET balance = ? WHERE id = ?"},
                               {kBinary, 0, "", "DELETE FROM sessions WHERE expires < ?"}})
                  .ok());
  delivery::AgentStatus st;
  st.Pid = 4321;
  st.Version = "1.6.706";
  st.Started = now() - 60;
  st.Sha = "abc123";
  st.Tasks = {{"sampleMetrics", "OK", "", Ts(now())}, {"SendDigestsToAPI", "Started", "", Ts(now())}};
  auto checkin = api->Agents.CheckIn(42, "da-zurid-eduva", st);
  EXPECT_TRUE(checkin.ok());
  // Fatal, because the next line dereferences the response.
  ASSERT_TRUE(checkin.response);
  EXPECT_EQ(checkin.response->StatusCode, 200) << "the agent logs anything else as a failed check-in";
  delivery::Event ev;
  ev.Start = now();
  ev.UUID = "0b7e3e3a-0000-4000-8000-000000000001";
  ev.Host = 42;
  ev.Type = "Agent Startup";
  ev.Level = "info";
  ev.Message = "da-zurid-eduva starting version 1.6.706";
  EXPECT_TRUE(api->Events.Create(ev).ok());
  auto cfg = api->Agents.GetConfig(42, "da-zurid-eduva");
  EXPECT_TRUE(cfg.result.ok());
  // The collector has no configuration to hand out: the call succeeds with an empty value.
  EXPECT_TRUE(cfg.value.empty());
  EXPECT_TRUE(api->Agents.ReportConfig(42, "da-zurid-eduva", {{"host-id", "42"}}).ok());
  // The length is given because the data starts with a NUL; built from the literal alone the
  // string would be empty. It is 2 bytes plus the 7 of "profile".
  EXPECT_TRUE(api->Agents.SendProfile(42, "da-zurid-eduva", "cpu", std::string("\x00\x01profile", 9)).ok());

  // Datagrams in both forms.
  const uint32_t t = now();
  sendText(c.udpPort, {familySecond(kRead, t, 8, 12000, "42p01"), familySecond(kWrite, t, 2, 50000)});
  // Both samples are one family: 3 + 4 = 7 calls and 900 + 1000 = 1900 us over two seconds.
  // Nothing waits for these datagrams to be stored, which leaves that to the collector's stop.
  sendBinary(c.udpPort, {familySecond(kBinary, t - 1, 3, 900), familySecond(kBinary, t, 4, 1000)}, t);
}

TEST(Serve, TheAgentsSendersRoundTripIntoSqliteAndAStopKeepsWhatWasAcknowledged) {
  testing::CollectorProcess c;
  // A second connection to the collector's store, opened by the test process. It outlives the
  // collector, so the checks after the stop read what really reached the disk.
  auto view = OpenStore("", c.dataDir.string());
  ASSERT_TRUE(view) << view.error().msg;
  agentSendsEverything(c, **view);
  // Stopped at once: what was acknowledged (API answers) and what sits in the socket is kept.
  EXPECT_EQ(c.Stop(), 0) << c.Log();

  const Window all{0, UINT32_MAX};
  auto fams = (*view)->Families(all);
  ASSERT_TRUE(fams) << fams.error().msg;
  // Sorted by total time the order is fixed: kWrite with 50000 us, kRead with 12000, kBinary with
  // 1900. The indexes below rely on it.
  SortFamilies(*fams, SortKey::time);
  ASSERT_EQ(fams->size(), 3u) << c.Log();
  EXPECT_EQ((*fams)[0].id, kWrite);
  EXPECT_EQ((*fams)[0].digest, "UPDATE accounts SET balance = ? WHERE id = ?");
  EXPECT_EQ((*fams)[0].timeUs, 50000);
  EXPECT_EQ((*fams)[1].id, kRead);
  EXPECT_EQ((*fams)[1].calls, 8);
  EXPECT_EQ((*fams)[1].errors, 1);
  EXPECT_EQ((*fams)[1].worstLatencyUs, 1500);
  EXPECT_EQ((*fams)[2].id, kBinary);
  EXPECT_EQ((*fams)[2].calls, 7);
  EXPECT_EQ((*fams)[2].seconds, 2u) << "binary points keep the second they were sent for";
  auto errs = (*view)->Errors(kRead, all);
  ASSERT_TRUE(errs);
  ASSERT_EQ(errs->size(), 1u);
  EXPECT_EQ((*errs)[0].code, "42p01");
  auto samples = (*view)->Samples(kRead, all, 10);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1u);
  EXPECT_EQ((*samples)[0].text, "SELECT * FROM accounts WHERE id = 7");
  EXPECT_EQ((*samples)[0].user, "alice");
  EXPECT_EQ((*samples)[0].latency, 0.0125);
  auto secret = (*view)->Samples(kWrite, all, 10);
  ASSERT_TRUE(secret);
  // Besides the redaction, the count shows that the sample sent first arrived once and was not
  // lost behind the second.
  ASSERT_EQ(secret->size(), 1u);
  EXPECT_EQ((*secret)[0].text, "ALTER ROLE app PASSWORD '***'");
  auto checkins = (*view)->Checkins();
  ASSERT_TRUE(checkins);
  ASSERT_EQ(checkins->size(), 1u);
  EXPECT_EQ((*checkins)[0].pid, 4321);
  EXPECT_NE((*checkins)[0].tasks.find("SendDigestsToAPI"), std::string::npos);
  auto events = (*view)->Events(10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].message, "da-zurid-eduva starting version 1.6.706");

  // The report and the one-shot terminal view read the same store.
  const auto report = c.dir / "report.html";
  const std::string bin = ZURID_COLLECT_BIN;
  // Run after the collector has exited, so the report has to work from the data directory alone.
  // The quotes keep paths whole in the shell.
  ASSERT_EQ(std::system(fmt::format("'{}' report --data-dir '{}' --since 1h -o '{}'", bin, c.dataDir.string(),
                                    report.string())
                            .c_str()),
            0);
  const std::string html = testing::ReadFile(report);
  EXPECT_NE(html.find("<table id=\"families\">"), std::string::npos);
  EXPECT_NE(html.find("UPDATE accounts SET balance = ? WHERE id = ?"), std::string::npos);
  EXPECT_NE(html.find("<polyline"), std::string::npos);
  EXPECT_NE(html.find("SendDigestsToAPI"), std::string::npos);
  // The page must do without scripts; the chart is expected as a polyline written into the markup.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("hunter2"), std::string::npos);
  int st = 0;
  const std::string top = testing::RunCapture(
      fmt::format("'{}' top --once --window 1h --data-dir '{}'", bin, c.dataDir.string()), &st);
  EXPECT_EQ(st, 0);
  // Families are printed with the 16-digit id followed by the digest.
  EXPECT_NE(top.find("00000000000000cd UPDATE accounts"), std::string::npos) << top;
}

// The hangup and the user signals stop the collector as SIGTERM does: what arrived is stored
// and the samples socket is removed.
TEST(Serve, EveryStoppingSignalFlushesAndRemovesTheSocket) {
  // A fresh collector and store for each signal, so nothing left by one round can satisfy the
  // checks of the next.
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(strsignal(sig));
    testing::CollectorProcess c;
    auto view = OpenStore("", c.dataDir.string());
    ASSERT_TRUE(view) << view.error().msg;
    // Counts socket files anywhere below the run directory: one while the collector serves, none
    // after it stopped. Searching by file type keeps the test free of the socket's name.
    auto sockets = [&] {
      int n = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(c.runDir))
        n += e.is_socket() ? 1 : 0;
      return n;
    };
    ASSERT_EQ(sockets(), 1);
    // The signal follows at once, so the datagram may still sit in the socket's buffer. The one
    // family found afterwards shows that it is drained before the exit.
    sendText(c.udpPort, {familySecond(kRead, now(), 3, 1000)});
    EXPECT_EQ(c.Stop(sig), 0) << c.Log();
    // Exit code 0 and this line together tell a handled signal from the default action, which
    // would kill the process.
    EXPECT_NE(c.Log().find("stopping on signal " + std::to_string(sig)), std::string::npos) << c.Log();
    EXPECT_EQ(sockets(), 0);
    auto fams = (*view)->Families(Window{0, UINT32_MAX});
    ASSERT_TRUE(fams) << fams.error().msg;
    EXPECT_EQ(fams->size(), 1u) << c.Log();
  }
}

TEST(Serve, MalformedInputOfEveryKindIsCountedAndLoggedAndHarmsNothing) {
  testing::CollectorProcess c;
  ASSERT_TRUE(c.lines.find('\n') != std::string::npos) << c.Log();
  auto view = OpenStore("", c.dataDir.string());
  ASSERT_TRUE(view);

  // Datagrams: text that is not the agent's, a cut binary stream.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(c.udpPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string cut;
  {
    std::string scratch;
    std::vector<metrics::Observation> one = {{42, "host.dbs.app.tput", 1, 'c', Ts(now()), 0}};
    util::gob::EncodeObservationStream<metrics::Observation>(one, cut, scratch);
    // A valid stream of one observation loses its last 3 bytes, so decoding starts well and fails
    // at the end.
    cut.resize(cut.size() - 3);
  }
  for (const std::string& d : {std::string("42 host.dbs.app.tput 1 c\nrubbish"), cut, std::string("\x01", 1)})
    ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(udp);

  // API: no token, a wrong token, a body that is not JSON, one of the wrong shape.
  auto anon = apiClient(c, "wrong-token");
  // Fingerprint 1 is used nowhere else in this test, so the digest lookup at the end can tell
  // whether this refused call left anything behind.
  auto r = anon->Queries.BulkCreate({{1, 0, "", "SELECT 1"}});
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 401);
  // Without the header the same client sends no token at all, which must be refused like a wrong
  // one.
  anon->Headers.erase("Authorization");
  EXPECT_EQ(anon->Events.Create({}).response->StatusCode, 401);
  auto api = apiClient(c, c.token);
  delivery::Stream notJson{"{\"id\":", "application/json", true};
  EXPECT_EQ(api->makeRequest("PUT", "/queries", {}, notJson, nullptr).response->StatusCode, 400);
  EXPECT_EQ(
      api->makeRequest("PUT", "/queries", {}, delivery::Json{{"id", "1"}}, nullptr).response->StatusCode,
      400);
  // The token is valid here, but "x" is no host number: the path matches nothing and gives 404,
  // not 400.
  EXPECT_EQ(api->makeRequest("POST", "/hosts/x/agents/a/checkin", {}, delivery::Json::object(), nullptr)
                .response->StatusCode,
            404);

  // Sibling socket: bytes that are no record stream, then a record of another type.
  const std::string sock = delivery::MetricsEndpointPath(c.runDir.string(), "re-divud-aduvivo", 42);
  int fd = connectUnix(sock);
  ASSERT_GE(fd, 0);
  const std::string junk = "\x03\xff\xff\xff";
  ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[256];
  // Reads until the collector closes its end or the read fails. The write side is already shut, so
  // the collector sees the end of the input and is done with the connection before it is closed
  // here.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);

  // Each of the three inputs is handled on its own path in the collector, so the log is polled
  // until all three complaints are there.
  EXPECT_TRUE(testing::WaitFor([&] {
    const std::string log = c.Log();
    return log.find("bad datagram") != std::string::npos &&
           log.find("bad API request") != std::string::npos &&
           log.find("bad sibling record") != std::string::npos;
  })) << c.Log();
  // Once per kind per minute: five bad requests, one line.
  const std::string log = c.Log();
  std::size_t lines = 0;
  // The increment steps past the start of the match just found; without it the search would return
  // the same place forever.
  for (std::size_t p = 0; (p = log.find("bad API request", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 1u) << log;

  // Still serving, and nothing of the bad input was stored.
  agentSendsEverything(c, **view);
  EXPECT_EQ(c.Stop(), 0);
  auto fams = (*view)->Families(Window{0, UINT32_MAX});
  ASSERT_TRUE(fams);
  // The same three families as in a run without bad input.
  EXPECT_EQ(fams->size(), 3u);
  // An empty string means that no digest is known, while "?" stands for a failed lookup, so a
  // broken query cannot pass as success.
  auto dbCalls = (*view)->Digest(1);
  EXPECT_EQ(dbCalls.value_or("?"), "") << "the query registered with a wrong token was not kept";
}

TEST(Serve, IntoASharedPostgresql) {
  // Static, so the server lives until the program ends and outlasts the collector and the view
  // that use it.
  static testing::PgServer pg;
  if (!pg.ok()) GTEST_SKIP() << "no PostgreSQL for the test: " << pg.why();
  const std::string uri = pg.NewDatabase("serve");
  // Collector and view meet in the database named by the URI; the view gets an empty data
  // directory and so cannot read local files by mistake.
  testing::CollectorProcess c({"--store", uri});
  auto view = OpenStore(uri, "");
  ASSERT_TRUE(view) << view.error().msg;
  agentSendsEverything(c, **view);
  EXPECT_EQ(c.Stop(), 0) << c.Log();
  auto fams = (*view)->Families(Window{0, UINT32_MAX});
  ASSERT_TRUE(fams);
  // The same input as in the SQLite test must give the same count of families and, below, of
  // check-ins.
  EXPECT_EQ(fams->size(), 3u) << c.Log();
  auto checkins = (*view)->Checkins();
  ASSERT_TRUE(checkins);
  EXPECT_EQ(checkins->size(), 1u);
}

}  // namespace
}  // namespace zurid::collect
