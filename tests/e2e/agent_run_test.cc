// The agent binary end to end without live capture: over capture files (its metrics against the
// events the events tool decodes from the same file), in dry-run mode, and ended by a signal.
// The peers are fakes on loopback: a UDP listener as aggregator, the test HTTPS server as API,
// the Go sibling on the Unix socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "delivery/test_api_server.h"
#include "delivery/udp_sink.h"
#include "e2e/agent_harness.h"
#include "e2e/events_tool.h"

namespace zurid::testing {
namespace {

using delivery::testing::UdpSink;
using nlohmann::json;

class AgentRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zurid-agent-run-XXXXXX";
    tools_ = ::mkdtemp(tmpl);
    sibling_ = BuildGoProgram("tests/delivery/fake_sibling/main.go", tools_, "sibling", siblingLog_);
  }
  static void TearDownTestSuite() { fs::remove_all(tools_); }

  void SetUp() override {
    char tmpl[] = "/tmp/zurid-agent-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    api_.SetHandler([](const RecordedRequest&) { return Reply{200, "{}"}; });
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The sibling listening where the agent of host 42 dials it, when Go is there.
  std::unique_ptr<Process> StartSibling() {
    if (sibling_.empty()) return nullptr;
    const fs::path sock = dir_ / "run" / "re-divud-aduvivo_42" / "ipc";
    fs::create_directories(sock.parent_path());
    fs::remove(sock);
    auto p = std::make_unique<Process>(std::vector<std::string>{sibling_, "-socket", sock.string()},
                                       dir_ / "sibling.out", dir_ / "sibling.err");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(sock); })) << p->Err();
    return p;
  }

  std::vector<std::string> AgentArgs(const std::vector<std::string>& extra,
                                     const TestApiServer* api = nullptr) const {
    if (!api) api = &api_;
    std::vector<std::string> a = {kAgentBinary,
                                  "-api-token=tok",
                                  "-host-id=42",
                                  "-log-type=stderr",
                                  "-lock-dir=" + dir_.string(),
                                  "-run-dir=" + (dir_ / "run").string(),
                                  "-aggr-uri=" + sink_.address(),
                                  "-api-uri=" + api->BaseURI()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::unique_ptr<Process> StartAgent(const std::vector<std::string>& extra, const std::string& tag = "agent",
                                      const TestApiServer* api = nullptr) {
    return std::make_unique<Process>(AgentArgs(extra, api), dir_ / (tag + ".out"), dir_ / (tag + ".err"),
                                     std::vector<std::string>{"SSL_CERT_FILE=" + GetTestPKI().caFile});
  }

  // Query ids of every digest registration the API received.
  std::set<uint64_t> RegisteredIds(const TestApiServer* api = nullptr) const {
    std::set<uint64_t> ids;
    for (const auto& r : (api ? *api : api_).Requests()) {
      if (r.method != "PUT" || r.target != "/api/v2/queries") continue;
      for (const auto& q : json::parse(r.body)) ids.insert(std::stoull(q["id"].get<std::string>()));
    }
    return ids;
  }

  static inline fs::path tools_;
  static inline std::string sibling_, siblingLog_;
  fs::path dir_;
  UdpSink sink_;
  TestApiServer api_;
};

// An API that takes connections (the kernel completes them: nobody accepts) and never answers.
class SilentApi {
 public:
  SilentApi() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentApi() { ::close(fd_); }
  std::string URI() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(AgentRun, CaptureFileIsReadToTheEndAndItsMetricsMatchTheDecodedEvents) {
  struct Case {
    std::string file;
    bool shipped;  // in the project; the others are reference captures that may be absent
  };
  const Case cases[] = {
      {std::string(ZURID_SOURCE_DIR) + "/testdata/pgsql/simple.pcap", true},
      {std::string(ZURID_SOURCE_DIR) + "/testdata/pgsql/extended.pcap", true},
      // 11,220 executions read at file speed: far more than the fan-out's queues hold.
      {std::string(ZURID_FIXTURES_DIR) + "/extended.pcap", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (!fs::exists(c.file)) {
      ASSERT_FALSE(c.shipped);
      continue;
    }
    api_.Clear();
    sink_.drain(0);
    auto sibling = StartSibling();
    const auto events = RunEventsTool("--binding 127.0.0.1:55432 " + c.file);
    ASSERT_FALSE(events.empty());

    auto agent = StartAgent({"-binding=127.0.0.1:55432", "-dump-file=" + c.file});
    ASSERT_EQ(agent->Wait(), 0) << agent->Err();
    const std::string log = agent->Err();

    // Read to the end, then shut down in order: the exit line is the last one.
    const auto created = log.find("] creating da-zurid-eduva sniffer agent for file: " + c.file + "\n");
    const auto exiting = log.find("] da-zurid-eduva version 1.6.706 exiting main\n");
    ASSERT_NE(created, std::string::npos) << log;
    ASSERT_NE(exiting, std::string::npos) << log;
    EXPECT_LT(created, exiting);
    EXPECT_TRUE(log.ends_with("exiting main\n")) << log;

    MetricTotals got;
    got.Add(ParseTextDatagrams(sink_.drain()));
    EXPECT_EQ(got.hosts, std::set<uint64_t>{42});

    // Every event counts in the total; in its family, every Close and every execution that
    // took time and is not a cursor operation.
    std::map<std::string, double> families, errors;
    std::set<uint64_t> digests;
    std::set<std::string> sampledCodes;
    for (const auto& e : events) {
      const bool counted = e["action"] == "close" || (e["duration_ns"].get<int64_t>() > 0 && !e["cursor"]);
      if (counted) families[FamilyName(e)] += 1;
      const std::string err = e["error"];
      if (!err.empty()) errors[FamilyName(e) + ".errors." + Lower(err) + ".tput"] += 1;
      const bool eligible = e["action"] == "query" || e["action"] == "execute";
      if (!err.empty() && eligible && !e["text"].get<std::string>().empty()) sampledCodes.insert(err);
      if (!e["digest"].get<std::string>().empty())
        digests.insert(std::stoull(e["query_id"].get<std::string>()));
    }
    EXPECT_EQ(got.Families(), families);
    for (const auto& [name, n] : errors) EXPECT_EQ(got.Sum(name), n) << name;
    EXPECT_EQ(got.Last("agents.hv_pgsql_query.queries.tput"), static_cast<double>(events.size()));

    // Every family with a digest is registered with the API.
    const auto registered = RegisteredIds();
    for (uint64_t id : digests) EXPECT_TRUE(registered.count(id)) << id;

    if (sibling) {
      // Failed statements and executions with a text are always sampled.
      sibling->Signal(SIGTERM);
      sibling->Wait();
      std::set<std::string> sampledErrors;
      for (const auto& line : Lines(sibling->Out())) {
        auto j = json::parse(line);
        if (j["event"] != "sample") continue;
        EXPECT_EQ(j["host"], 42);
        if (!j["sampleError"].get<std::string>().empty()) sampledErrors.insert(j["sampleError"]);
      }
      EXPECT_EQ(sampledErrors, sampledCodes);
    }
  }
}

// An API reached over plain HTTP (the option accepts it) gets the same requests as over HTTPS:
// the configuration report, the check-in, the start-up event and every registration.
TEST_F(AgentRun, PlainHttpApiGetsEveryRequest) {
  TestApiServer plain(TestApiServer::Cert::None);
  plain.SetHandler([](const RecordedRequest&) { return Reply{200, "{}"}; });
  const std::string file = std::string(ZURID_SOURCE_DIR) + "/testdata/pgsql/simple.pcap";
  auto agent = StartAgent({"-binding=127.0.0.1:55432", "-dump-file=" + file}, "agent", &plain);
  ASSERT_EQ(agent->Wait(), 0) << agent->Err();
  std::set<std::string> kinds;  // method and the target's last path segment
  for (const auto& r : plain.Requests()) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    kinds.insert(r.method + " " + path.substr(path.rfind('/') + 1));
  }
  for (const char* want : {"PUT current", "POST checkin", "POST events", "PUT queries"})
    EXPECT_TRUE(kinds.count(want)) << want << " missing; got " << ::testing::PrintToString(kinds);
  EXPECT_FALSE(RegisteredIds(&plain).empty());
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(AgentRun, DryRunSendsNothing) {
  auto sibling = StartSibling();
  auto agent = StartAgent({"-binding=127.0.0.1:55432", "-fetch-config=false", "-dry-run",
                           "-dump-file=" + std::string(ZURID_SOURCE_DIR) + "/testdata/pgsql/simple.pcap"});
  ASSERT_EQ(agent->Wait(), 0) << agent->Err();
  EXPECT_NE(agent->Err().find("] da-zurid-eduva version 1.6.706 exiting main\n"), std::string::npos);
  EXPECT_TRUE(sink_.drain(200).empty());
  EXPECT_TRUE(api_.Requests().empty());
  if (sibling) {
    sibling->Signal(SIGTERM);
    sibling->Wait();
    EXPECT_EQ(sibling->Out(), "{\"event\":\"listening\"}\n") << "the sibling saw a connection";
  }
}

TEST_F(AgentRun, TerminationSignalEndsTheAgentAndTheLockRefusesASecondOne) {
  // No device carries the binding: the agent waits a minute before it gives up, and a signal
  // ends it with status 0: the exit line at once, then the orderly shutdown.
  auto agent = StartAgent({"-binding=127.0.0.1:55432", "-capture-device=nodev0"});
  ASSERT_TRUE(WaitFor([&] { return agent->Err().find("No capture device matched") != std::string::npos; }))
      << agent->Err();

  // Every thread but the main one carries a name of its own.
  std::multiset<std::string> names;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(agent->Pid()) + "/task")) {
    std::string name = ReadFile(t.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (t.path().filename() != std::to_string(agent->Pid())) names.insert(name);
  }
  EXPECT_TRUE(names.count("zurid-signals") && names.count("zurid-sampler") && names.count("zurid-aggr"))
      << ::testing::PrintToString(names);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own background thread carries the process's name.
  if (auto it = names.find("da-zurid-eduva"); it != names.end()) names.erase(it);
#endif
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("zurid-")) << n;

  auto second = StartAgent({"-binding=127.0.0.1:55432", "-capture-device=nodev0"}, "second");
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_EQ(second->Err(), "another instance appears to be running\n");

  // Not a dry run: the check-in and the start-up event go out beside capture.
  auto sent = [&] {
    bool checkin = false, startup = false;
    for (const auto& r : api_.Requests()) {
      checkin |= r.target == "/api/v2/hosts/42/agents/da-zurid-eduva/checkin";
      startup |= r.target == "/api/v2/events" && json::parse(r.body)["type"] == "Agent Startup";
    }
    return checkin && startup;
  };
  EXPECT_TRUE(WaitFor(sent));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  const std::string log = agent->Err();
  const auto exitLine = log.find(" da-zurid-eduva version 1.6.706 exiting on terminated\n");
  ASSERT_NE(exitLine, std::string::npos) << log;
  EXPECT_LT(exitLine, log.find("] da-zurid-eduva version 1.6.706 exiting main\n")) << log;
  EXPECT_TRUE(log.ends_with("exiting main\n")) << log;
}

// An API that never answers neither delays capture nor the end: the configuration fetch is
// given up after a moment, the other start-up calls run beside capture, and a signal is obeyed
// at once even with requests under way (the check-in, the start-up event). The log file
// exists from the start. Capture must start within 2 s (at most 750 ms for the configuration,
// then up to a second to the next whole second) and SIGTERM end the agent within 1 s; the
// sanitizer builds run several times slower and only guard against the minutes it used to take.
TEST_F(AgentRun, SilentApiDelaysNeitherCaptureNorTheEnd) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const auto captureWithin = std::chrono::seconds(10), endWithin = std::chrono::seconds(5);
#else
  const auto captureWithin = std::chrono::seconds(2), endWithin = std::chrono::seconds(1);
#endif
  using Clock = std::chrono::steady_clock;
  const std::string file = std::string(ZURID_SOURCE_DIR) + "/testdata/pgsql/simple.pcap";
  struct Case {
    std::vector<std::string> args;
    std::string captureLine;
  };
  // Neither waits for a tick: a capture file read to its end is drained and flushed at once.
  const Case cases[] = {
      {{"-dump-file=" + file}, "] creating da-zurid-eduva sniffer agent for file: " + file + "\n"},
      {{"-capture-device=nodev0"}, "] No capture device matched binding="},
  };
  SilentApi silent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fs::remove_all(dir_ / "log");
    fs::create_directories(dir_ / "log");
    const fs::path logFile = dir_ / "log" / "da-zurid-eduva_42.log";
    auto args = c.args;
    for (const std::string& a :
         {std::string("-binding=127.0.0.1:55432"), std::string("-log-type=file"), "-api-uri=" + silent.URI()})
      args.push_back(a);
    args.push_back("-log-dir=" + (dir_ / "log").string());
    const auto started = Clock::now();
    auto agent = StartAgent(args);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(logFile).find(c.captureLine) != std::string::npos; },
                        std::chrono::seconds(30)))
        << ReadFile(logFile) << agent->Err();
    const auto captureAfter = Clock::now() - started;
    EXPECT_LT(captureAfter, captureWithin) << "capture waited for the API";
    const auto signalled = Clock::now();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(std::chrono::seconds(30)), 0);
    const auto endAfter = Clock::now() - signalled;
    EXPECT_LT(endAfter, endWithin) << "the shutdown waited for the API";
    RecordProperty(
        c.args[0].substr(1, c.args[0].find('=') - 1) + "-capture-ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(captureAfter).count()));
    RecordProperty(c.args[0].substr(1, c.args[0].find('=') - 1) + "-end-ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(endAfter).count()));
    const std::string log = ReadFile(logFile);
    const auto warn = log.find("] no configuration from the API within 750ms; going on without it\n");
    const auto capture = log.find(c.captureLine);
    const auto exitLine = log.find(" da-zurid-eduva version 1.6.706 exiting on terminated\n");
    ASSERT_NE(warn, std::string::npos) << log;
    ASSERT_NE(exitLine, std::string::npos) << log;
    EXPECT_LT(warn, capture) << log;
    EXPECT_LT(capture, exitLine) << log;
    EXPECT_TRUE(log.ends_with("exiting main\n")) << log;
  }
}

// The hangup reopens the log file and the query log that log rotation renamed; a broken pipe
// is ignored; a user signal ends the agent in order, with its exit line.
TEST_F(AgentRun, HangupReopensTheLogsAndUserSignalsEndInOrder) {
  fs::create_directories(dir_ / "log");
  const fs::path logFile = dir_ / "log" / "da-zurid-eduva_42.log";
  const fs::path queryLog = dir_ / "queries.csv";
  auto agent = StartAgent({"-binding=127.0.0.1:55432", "-capture-device=nodev0", "-log-type=file",
                           "-log-dir=" + (dir_ / "log").string(), "-query-log=" + queryLog.string()});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(logFile).find("No capture device matched") != std::string::npos;
  })) << agent->Err();
  ASSERT_TRUE(fs::exists(queryLog));
  fs::rename(logFile, logFile.string() + ".1");
  fs::rename(queryLog, queryLog.string() + ".1");

  agent->Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(logFile).find("] da-zurid-eduva reopened its log files on hangup\n") != std::string::npos;
  })) << agent->Err();
  EXPECT_TRUE(fs::exists(queryLog));
  agent->Signal(SIGPIPE);
  agent->Signal(SIGUSR1);
  EXPECT_EQ(agent->Wait(), 0);
  const std::string log = ReadFile(logFile);
  EXPECT_NE(log.find(" da-zurid-eduva version 1.6.706 exiting on user defined signal 1\n"), std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("exiting main\n")) << log;
  EXPECT_EQ(ReadFile(logFile.string() + ".1").find("exiting"), std::string::npos);
}

// As root, -run-as leaves the capture open and the process without privileges: the user's ids,
// no effective capability, and the capture file still read to its end.
TEST_F(AgentRun, RunAsDropsRootAfterTheCaptureIsOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The API never answers: the agent, done with the file, waits for its start-up calls, long
  // enough to be looked at.
  SilentApi silent;
  const std::string file = std::string(ZURID_SOURCE_DIR) + "/testdata/pgsql/simple.pcap";
  auto agent = StartAgent(
      {"-binding=127.0.0.1:55432", "-dump-file=" + file, "-run-as=nobody", "-api-uri=" + silent.URI()});
  ASSERT_TRUE(WaitFor([&] { return agent->Err().find("] running as nobody (uid ") != std::string::npos; }))
      << agent->Err();
  const std::string uids = ProcStatus(agent->Pid(), "Uid:");
  EXPECT_TRUE(uids.starts_with("65534\t65534\t65534")) << uids;
  EXPECT_EQ(ProcStatus(agent->Pid(), "CapEff:"), "0000000000000000");
  EXPECT_EQ(ProcStatus(agent->Pid(), "CapPrm:"), "0000000000000000");
  // The file's queries reach the aggregator.
  MetricTotals got;
  ASSERT_TRUE(WaitFor([&] {
    got.Add(ParseTextDatagrams(sink_.drain(100)));
    return got.Last("agents.hv_pgsql_query.queries.tput") > 0;
  })) << agent->Err();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Err();
}

// Started as an ordinary user with the capture capabilities only (as the service unit does),
// the agent gives them up once the capture is open.
TEST_F(AgentRun, CaptureCapabilitiesAreDroppedOnceTheCaptureIsOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
#if defined(__SANITIZE_THREAD__)
  // Every thread drops its capabilities in a signal handler; ThreadSanitizer's own background
  // thread never runs one, keeps them, and the agent rightly refuses to go on.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  const std::string setpriv = FindProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv not installed";
  SilentApi silent;
  const std::string file = std::string(ZURID_SOURCE_DIR) + "/testdata/pgsql/simple.pcap";
  fs::permissions(dir_, fs::perms::all);  // the lock file, made by the agent as nobody
  auto args = AgentArgs({"-binding=127.0.0.1:55432", "-dump-file=" + file, "-api-uri=" + silent.URI()});
  args.insert(args.begin(), {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             "--inh-caps=+net_raw,+net_admin", "--ambient-caps=+net_raw,+net_admin"});
  Process agent(args, dir_ / "agent.out", dir_ / "agent.err", {"SSL_CERT_FILE=" + GetTestPKI().caFile});
  ASSERT_TRUE(WaitFor([&] {
    return agent.Err().find("] capture is open: dropped the capabilities 3000") != std::string::npos;
  })) << agent.Err();
  for (const std::string set : {"CapEff:", "CapPrm:", "CapAmb:"})
    EXPECT_EQ(ProcStatus(agent.Pid(), set), "0000000000000000") << set;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

TEST_F(AgentRun, UnknownRunAsUserIsFatal) {
  auto agent =
      StartAgent({"-binding=127.0.0.1:55432", "-fetch-config=false", "-dry-run", "-run-as=no-such-user-x",
                  "-dump-file=" + std::string(ZURID_SOURCE_DIR) + "/testdata/pgsql/simple.pcap"});
  EXPECT_EQ(agent->Wait(), 1);
  EXPECT_NE(agent->Err().find("invalid value \"no-such-user-x\" for flag -run-as: no such user"),
            std::string::npos)
      << agent->Err();
}

// The agent is linked with the allocator that samples: a heap profile it uploads is one that
// google-pprof reads. Sanitizer builds keep their own allocator, which has no sampling.
TEST_F(AgentRun, HeapProfileUploadReadsWithPprof) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer build: the agent runs on the sanitizer's allocator";
#endif
  const std::string pprof = FindProgram("google-pprof");
  if (pprof.empty()) GTEST_SKIP() << "google-pprof not installed";
  const std::string target = "/api/v2/hosts/42/agents/da-zurid-eduva/profiles/heap";
  auto profile = [&]() -> std::optional<std::string> {
    for (const auto& r : api_.Requests())
      if (r.method == "POST" && r.target == target) return json::parse(r.body).get<std::string>();
    return std::nullopt;
  };
  // No device carries the binding, so the agent idles while the profiler works.
  auto agent = StartAgent({"-binding=127.0.0.1:55432", "-capture-device=nodev0", "-profiling=heap/1s"});
  ASSERT_TRUE(WaitFor([&] { return profile().has_value(); })) << agent->Err();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);

  std::ofstream(dir_ / "heap.b64") << *profile();
  bool ok = false;
  const std::string out =
      Shell("base64 -d " + (dir_ / "heap.b64").string() + " > " + (dir_ / "heap.prof").string() + " && " +
                pprof + " --text " + kAgentBinary + " " + (dir_ / "heap.prof").string() + " 2>&1",
            &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("Heap version 2"), std::string::npos) << out;
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;
}

}  // namespace
}  // namespace zurid::testing
