// The agent binary capturing live on the loopback device while a real PostgreSQL server there
// runs a known workload: what the agent reports is held against what the server counted
// (pg_stat_statements calls per statement, errors by SQLSTATE from the server log). Needs root
// (capture on lo, and the server runs as user postgres); elsewhere the tests skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "delivery/test_api_server.h"
#include "delivery/udp_sink.h"
#include "e2e/agent_harness.h"

namespace zurid::testing {
namespace {

using delivery::testing::UdpSink;
using nlohmann::json;

constexpr uint64_t kHostId = 42;

// pg_stat_statements and the agent's digest normalise a statement differently: "$1" against
// "?", spacing, constants it keeps and the digest replaces ("group by 1", "true"), a VALUES
// list the digest folds to one "?". Both are compared lower-cased without white space, numbers
// and booleans as "?", cut after "values(".
std::string Normalised(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static const std::regex constant(R"(\$?[0-9]+|true|false)");
  out = std::regex_replace(out, constant, "?");
  if (auto v = out.find("values("); v != std::string::npos) out.resize(v + 7);
  return out;
}

// A throw-away PostgreSQL cluster on 127.0.0.1 with pg_stat_statements, owned by the test.
class Cluster {
 public:
  // Empty when it runs; otherwise why not.
  std::string Start() {
    std::string bin = Shell("ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1");
    while (!bin.empty() && bin.back() == '\n') bin.pop_back();
    if (bin.empty() || !fs::exists(bin + "/initdb") || Shell("command -v pgbench").empty())
      return "PostgreSQL server binaries or pgbench are not installed";
    bin_ = bin;
    char tmpl[] = "/tmp/zurid-live-pg-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = FreePort();
    bool ok = false;
    const std::string out =
        Shell("chown postgres " + Quoted(dir_.string()) + " && " + asPostgres(bin_ + "/initdb") + " -D " +
                  Quoted(data()) + " -U postgres --auth=trust 2>&1",
              &ok);
    if (!ok) return "initdb failed: " + out;
    std::ofstream(data() + "/postgresql.conf", std::ios::app)
        << "listen_addresses = '127.0.0.1'\nport = " << port_ << "\nunix_socket_directories = '"
        << dir_.string()
        << "'\nshared_preload_libraries = 'pg_stat_statements'\npg_stat_statements.track = top\n"
        << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 30\n"
        << "log_connections = on\nlog_line_prefix = '%e '\n";
    const std::string started = Shell(asPostgres(bin_ + "/pg_ctl") + " -D " + Quoted(data()) + " -l " +
                                          Quoted(logPath()) + " -w start 2>&1",
                                      &ok);
    if (!ok) return "the server did not start: " + started + ReadFile(logPath());
    running_ = true;
    if (Psql("postgres", "CREATE DATABASE bench", &ok); !ok) return "createdb failed";
    if (Psql("bench", "CREATE EXTENSION pg_stat_statements", &ok); !ok) return "pg_stat_statements missing";
    Shell(asPostgres("pgbench") + " " + connArgs() + " -i -q bench >/dev/null 2>&1", &ok);
    if (!ok) return "pgbench -i failed";
    return "";
  }
  void Stop() {
    if (running_)
      Shell(asPostgres(bin_ + "/pg_ctl") + " -D " + Quoted(data()) + " -m immediate stop >/dev/null 2>&1");
    running_ = false;
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  int Port() const { return port_; }
  std::string Binding() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string logPath() const { return (dir_ / "server.log").string(); }

  std::string Psql(const std::string& db, const std::string& sql, bool* ok = nullptr) const {
    return Shell(asPostgres("psql") + " " + connArgs() + " -X -q -A -t -F '|' -d " + db + " -c " +
                     Quoted(sql) + " 2>&1",
                 ok);
  }
  // Runs a file of statements, each sent as its own query; errors do not stop it.
  void PsqlFile(const std::string& db, const fs::path& file) const {
    Shell(asPostgres("psql") + " " + connArgs() + " -X -q -d " + db + " -f - < " + Quoted(file.string()) +
          " >/dev/null 2>&1");
  }
  std::string Pgbench(const std::string& args) const {
    return Shell(asPostgres("pgbench") + " " + connArgs() + " " + args + " bench 2>&1");
  }

  // calls per normalised statement text (statements that read or reset the statistics left out).
  std::map<std::string, double> StatementCalls() const {
    std::map<std::string, double> out;
    const std::string rows =
        Psql("bench",
             "SELECT calls, regexp_replace(query, '\\s+', ' ', 'g') FROM pg_stat_statements "
             "WHERE toplevel AND query NOT LIKE '%pg_stat_statements%'");
    for (const auto& line : Lines(rows)) {
      auto bar = line.find('|');
      if (bar == std::string::npos) continue;
      out[Normalised(line.substr(bar + 1))] += std::stod(line.substr(0, bar));
    }
    return out;
  }

 private:
  std::string data() const { return (dir_ / "data").string(); }
  static std::string asPostgres(const std::string& cmd) { return "runuser -u postgres -- " + cmd; }
  std::string connArgs() const { return "-h 127.0.0.1 -p " + std::to_string(port_) + " -U postgres"; }

  std::string bin_;
  fs::path dir_;
  int port_ = 0;
  bool running_ = false;
};

// Errors the server logged after `offset` bytes of its log, by SQLSTATE, and the connections
// it received.
struct ServerLog {
  std::map<std::string, double> errors;
  double connections = 0;
};
ServerLog ReadServerLog(const std::string& path, size_t offset) {
  ServerLog out;
  static const std::regex error(R"(^([0-9A-Z]{5}) ERROR: )");
  const std::string text = ReadFile(path);
  for (const auto& line : Lines(text.substr(std::min(offset, text.size())))) {
    std::smatch m;
    if (std::regex_search(line, m, error)) out.errors[m[1]] += 1;
    if (line.find("LOG:  connection received:") != std::string::npos) out.connections += 1;
  }
  return out;
}

class LiveAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "live capture on lo needs root (capture rights, and the server runs as user postgres)";
      return;
    }
    skip_ = cluster_.Start();
    if (!skip_.empty()) return;
    char tmpl[] = "/tmp/zurid-live-XXXXXX";
    tools_ = ::mkdtemp(tmpl);
    std::string log;
    sibling_ = BuildGoProgram("tests/delivery/fake_sibling/main.go", tools_, "sibling", log);
    oracle_ = BuildGoProgram("tests/delivery/gob_oracle/main.go", tools_, "gob_oracle", log);
    goLog_ = log;
  }
  static void TearDownTestSuite() {
    cluster_.Stop();
    if (!tools_.empty()) fs::remove_all(tools_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_FALSE(sibling_.empty() || oracle_.empty()) << goLog_;
    char tmpl[] = "/tmp/zurid-live-agent-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    api_.SetHandler([](const RecordedRequest&) { return Reply{200, "{}"}; });
    const fs::path sock = dir_ / "run" / "re-divud-aduvivo_42" / "ipc";
    fs::create_directories(sock.parent_path());
    sibling_proc_ = std::make_unique<Process>(std::vector<std::string>{sibling_, "-socket", sock.string()},
                                              dir_ / "sibling.out", dir_ / "sibling.err");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(sock); })) << sibling_proc_->Err();
  }
  void TearDown() override {
    agent_.reset();
    sibling_proc_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void StartAgent(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {kAgentBinary,
                                     "-api-token=tok",
                                     "-host-id=" + std::to_string(kHostId),
                                     "-log-type=stderr",
                                     "-capture-device=lo",
                                     "-binding=" + cluster_.Binding(),
                                     "-slow-query-time=200ms",
                                     "-lock-dir=" + dir_.string(),
                                     "-run-dir=" + (dir_ / "run").string(),
                                     "-aggr-uri=" + sink_.address(),
                                     "-api-uri=" + api_.BaseURI()};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = std::make_unique<Process>(args, dir_ / "agent.out", dir_ / "agent.err",
                                       std::vector<std::string>{"SSL_CERT_FILE=" + GetTestPKI().caFile});
    // Capturing once the filter is installed (the kernel keeps what comes before the loop runs).
    ASSERT_TRUE(WaitFor([&] { return agent_->Err().find("Applying filter") != std::string::npos; }))
        << agent_->Err();
  }

  // Every point received so far (binary datagrams decoded by Go's own decoder).
  MetricTotals Totals(bool binary) {
    for (auto& d : sink_.drain(0)) datagrams_.push_back(std::move(d));
    MetricTotals t;
    if (!binary) {
      t.Add(ParseTextDatagrams(datagrams_));
      return t;
    }
    std::string files;
    for (size_t i = 0; i < datagrams_.size(); ++i) {
      const fs::path f = dir_ / ("d" + std::to_string(i));
      if (!fs::exists(f)) std::ofstream(f, std::ios::binary) << datagrams_[i];
      files += " " + Quoted(f.string());
    }
    if (datagrams_.empty()) return t;
    std::vector<Point> points;
    for (const auto& line : Lines(Shell(Quoted(oracle_) + files))) {
      auto j = json::parse(line);
      EXPECT_FALSE(j.contains("error")) << line;
      for (const auto& o : j.value("obs", json::array())) {
        points.push_back(Point{o["Host"].get<uint64_t>(), o["Name"].get<std::string>(),
                               o["Value"].get<double>(), static_cast<char>(o["Type"].get<int>())});
      }
    }
    t.Add(points);
    return t;
  }

  // Query id -> normalised digest text, from the digest registrations.
  std::map<uint64_t, std::string> Registered() const {
    std::map<uint64_t, std::string> out;
    for (const auto& r : api_.Requests()) {
      if (r.method != "PUT" || r.target != "/api/v2/queries") continue;
      for (const auto& q : json::parse(r.body))
        out[std::stoull(q["id"].get<std::string>())] = Normalised(q["digest"]);
    }
    return out;
  }

  // Executions per normalised digest text, over every query family the agent reported.
  std::map<std::string, double> ExecutionsByText(const MetricTotals& t,
                                                 std::vector<std::string>* unknown) const {
    const auto ids = Registered();
    std::map<std::string, double> out;
    for (const auto& [family, n] : t.Families()) {
      auto it = ids.find(std::stoull(family.substr(family.size() - 16), nullptr, 16));
      if (it == ids.end()) {
        if (unknown) unknown->push_back(family);
        continue;
      }
      out[it->second] += n;
    }
    return out;
  }

  // The workload: a few failing and slow statements, then pgbench; returns the server's view.
  void RunWorkload(int seconds) {
    const fs::path extra = dir_ / "extra.sql";
    std::ofstream(extra) << "SELECT 1/0;\nSELECT 1/0;\nSELECT 1/0;\nSELECT * FROM no_such_table;\n"
                            "SELECT * FROM no_such_table;\nSELECT pg_sleep(0.3);\nSELECT pg_sleep(0.3);\n";
    cluster_.PsqlFile("bench", extra);
    const std::string out = cluster_.Pgbench("-n -M simple -c 2 -j 1 -R 300 -T " + std::to_string(seconds));
    ASSERT_NE(out.find("number of transactions actually processed"), std::string::npos) << out;
  }

  // The checks shared by both wire forms; returns the totals.
  MetricTotals CheckAgainstTheServer(bool binary, size_t logOffset) {
    const auto calls = cluster_.StatementCalls();
    EXPECT_GT(calls.size(), 5u);
    // Wait until the agent has reported every statement the server counted (its last second
    // leaves about a second after the workload).
    MetricTotals t;
    WaitFor(
        [&] {
          t = Totals(binary);
          const auto got = ExecutionsByText(t, nullptr);
          for (const auto& [text, n] : calls) {
            auto it = got.find(text);
            if (it == got.end() || it->second < n) return false;
          }
          return true;
        },
        std::chrono::seconds(20));
    std::vector<std::string> unknown;
    const auto got = ExecutionsByText(t, &unknown);
    EXPECT_TRUE(unknown.empty()) << "families without a registration: " << ::testing::PrintToString(unknown);
    for (const auto& [text, n] : calls) {
      auto it = got.find(text);
      if (it == got.end()) {
        ADD_FAILURE() << text << " missing; the agent saw " << ::testing::PrintToString(got);
        continue;
      }
      EXPECT_LE(std::abs(it->second - n), 0.005 * n) << text << ": agent " << it->second << ", server " << n;
    }
    EXPECT_EQ(t.hosts, std::set<uint64_t>{kHostId});

    // Every event counts once in the agent's running total; the families count the executions.
    double executions = 0;
    for (const auto& [family, n] : t.Families()) executions += n;
    EXPECT_GE(t.Last("agents.hv_pgsql_query.queries.tput"), executions);

    // Errors by SQLSTATE as the server logged them.
    const ServerLog server = ReadServerLog(cluster_.logPath(), logOffset);
    std::map<std::string, double> errors;
    static const std::regex errorPoint(
        R"(^host\.queries\.[qepc]\.[0-9a-f]{16}\.errors\.([0-9a-z]{5})\.tput$)");
    for (const auto& [name, v] : t.sum) {
      std::smatch m;
      if (std::regex_match(name, m, errorPoint)) {
        std::string code = m[1];
        for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        errors[code] += v;
      }
    }
    EXPECT_EQ(errors, server.errors);
    EXPECT_EQ(errors["22012"], 3);
    EXPECT_EQ(errors["42P01"], 2);
    return t;
  }

  void StopAgent() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();
    // The exit line at once, then the orderly shutdown.
    const std::string log = agent_->Err();
    const auto exitLine = log.find(" da-zurid-eduva version 1.6.706 exiting on terminated\n");
    EXPECT_NE(exitLine, std::string::npos) << log;
    EXPECT_LT(exitLine, log.find("] da-zurid-eduva version 1.6.706 exiting main\n")) << log;
    EXPECT_TRUE(log.ends_with("exiting main\n")) << log;
  }

  static inline Cluster cluster_;
  static inline std::string skip_, sibling_, oracle_, goLog_;
  static inline fs::path tools_;
  fs::path dir_;
  UdpSink sink_;
  TestApiServer api_;
  std::unique_ptr<Process> sibling_proc_, agent_;
  std::vector<std::string> datagrams_;
};

TEST_F(LiveAgent, ReportsWhatTheServerRan) {
  const size_t logOffset = fs::file_size(cluster_.logPath());
  StartAgent({});
  cluster_.Psql("bench", "SELECT pg_stat_statements_reset()");
  RunWorkload(20);
  CheckAgainstTheServer(false, logOffset);

  // The connection self-metrics count every connection the server received while the agent ran,
  // all of them closed again; the capture statistics of lo come along.
  const double received = ReadServerLog(cluster_.logPath(), logOffset).connections;
  MetricTotals t;
  WaitFor([&] {
    t = Totals(false);
    return t.Last("agents.hv_pgsql_query.connections.close.tput") >= received;
  });
  EXPECT_GE(received, 5);
  EXPECT_EQ(t.Last("agents.hv_pgsql_query.connections.open.tput"), received);
  EXPECT_EQ(t.Last("agents.hv_pgsql_query.connections.close.tput"), received);
  EXPECT_EQ(t.Last("agents.hv_pgsql_query.connections.tracked.count"), 0);
  EXPECT_GT(t.Last("libpcap.lo.packets_captured.tput"), 0);
  StopAgent();
  const std::string log = agent_->Err();

  EXPECT_NE(
      log.find("] da-zurid-eduva version 1.6.706 (sync/1) on host 42 starting, binding to " +
               cluster_.Binding() + " (IPv6 auto->disabled) maxConn=8000 maxDigestSlots=5000, sending to " +
               sink_.address() + " and " + api_.BaseURI() + "\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("] creating da-zurid-eduva sniffer agent for device 1 of 1: lo\n"), std::string::npos);

  // The start-up event, and a check-in listing every task the run sequence started.
  const std::set<std::string> tasks = {"sniffer.Run",
                                       "SendDigestsToAPI",
                                       "sampleMetrics",
                                       "trackDroppedSamples",
                                       "sampleStats",
                                       "sampleSnifferEvents",
                                       "sampleLoginFailureEvents",
                                       "aggregator.SendToAggregator",
                                       "samplePacketStats"};
  bool startup = false;
  std::set<std::string> started;
  for (const auto& r : api_.Requests()) {
    if (r.target == "/api/v2/events") startup |= json::parse(r.body)["type"] == "Agent Startup";
    if (r.target != "/api/v2/hosts/42/agents/da-zurid-eduva/checkin") continue;
    const json checkin = json::parse(r.body);
    for (const auto& task : checkin["tasks"]) {
      // The sampler and digest registration report "OK" once a second under the same names.
      if (task["status"] == "Started" || task["status"] == "OK")
        started.insert(task["name"].get<std::string>());
    }
  }
  EXPECT_TRUE(startup);
  for (const auto& name : tasks) EXPECT_TRUE(started.count(name)) << name;

  // Samples: every failure, and the slow statements.
  sibling_proc_->Signal(SIGTERM);
  sibling_proc_->Wait();
  std::set<std::string> sampledErrors;
  bool slow = false;
  for (const auto& line : Lines(sibling_proc_->Out())) {
    auto j = json::parse(line);
    if (j["event"] != "sample") continue;
    if (!j["sampleError"].get<std::string>().empty()) sampledErrors.insert(j["sampleError"]);
    slow |= j["text"].get<std::string>().find("pg_sleep") != std::string::npos;
  }
  EXPECT_EQ(sampledErrors, (std::set<std::string>{"22012", "42P01"})) << sibling_proc_->Out();
  EXPECT_TRUE(slow) << sibling_proc_->Out();
}

TEST_F(LiveAgent, PasswordsNeverLeaveTheAgent) {
  const fs::path queryLog = dir_ / "queries.csv";
  StartAgent({"-query-log=" + queryLog.string()});
  const fs::path sql = dir_ / "roles.sql";
  std::ofstream(sql) << "CREATE ROLE zurid_pw LOGIN PASSWORD 'hunter2-live';\n"
                        "ALTER ROLE zurid_pw WITH ENCRYPTED PASSWORD 'hunter3-live';\n"
                        "CREATE ROLE zurid_pw PASSWORD 'hunter4-live';\n"  // fails (42710): always sampled
                        "DROP ROLE zurid_pw;\n";
  cluster_.PsqlFile("bench", sql);
  // The failed statement's sample reaches the sibling; the query log is flushed once a second.
  ASSERT_TRUE(WaitFor([&] { return sibling_proc_->Out().find("42710") != std::string::npos; }))
      << agent_->Err() << sibling_proc_->Out();
  // (Read whole each time: streaming an empty file into a stringstream would leave it failed.)
  std::string log;
  WaitFor([&] {
    log = ReadFile(queryLog);
    return log.find("DROP ROLE") != std::string::npos;
  });
  StopAgent();
  sibling_proc_->Signal(SIGTERM);
  sibling_proc_->Wait();
  bool redacted = false;
  for (const auto& line : Lines(sibling_proc_->Out())) {
    auto j = json::parse(line);
    if (j["event"] == "sample" && j["sampleError"] == "42710")
      redacted = j["text"].get<std::string>().rfind("CREATE ROLE zurid_pw PASSWORD '***'", 0) == 0;
  }
  EXPECT_TRUE(redacted) << sibling_proc_->Out();
  EXPECT_NE(log.find("ALTER ROLE zurid_pw WITH ENCRYPTED PASSWORD '***'"), std::string::npos) << log;
  std::string sent;
  for (const auto& r : api_.Requests()) sent += r.body;
  for (const std::string& where : {sibling_proc_->Out(), log, sent, agent_->Err()})
    EXPECT_EQ(where.find("-live'"), std::string::npos) << where;
}

// Started as root with -run-as, the agent opens its capture, becomes the user with no
// capability left, and still reports everything the server ran.
TEST_F(LiveAgent, CapturesAsNobodyAfterRunAs) {
  const size_t logOffset = fs::file_size(cluster_.logPath());
  StartAgent({"-run-as=nobody"});
  ASSERT_TRUE(WaitFor([&] { return agent_->Err().find("] running as nobody (uid ") != std::string::npos; }))
      << agent_->Err();
  EXPECT_TRUE(ProcStatus(agent_->Pid(), "Uid:").starts_with("65534\t65534\t65534"));
  for (const std::string set : {"CapEff:", "CapPrm:", "CapAmb:"})
    EXPECT_EQ(ProcStatus(agent_->Pid(), set), "0000000000000000") << set;
  cluster_.Psql("bench", "SELECT pg_stat_statements_reset()");
  RunWorkload(2);
  CheckAgainstTheServer(false, logOffset);
  StopAgent();
}

TEST_F(LiveAgent, BinaryAggregatorFormDecodesWithGosOwnDecoder) {
  const size_t logOffset = fs::file_size(cluster_.logPath());
  StartAgent({"-aggr-bin-proto"});
  cluster_.Psql("bench", "SELECT pg_stat_statements_reset()");
  RunWorkload(4);
  CheckAgainstTheServer(true, logOffset);
  StopAgent();
}

}  // namespace
}  // namespace zurid::testing
