// The sibling link against a fake sibling written in Go: it listens on a Unix socket, sends
// MetricAgentData records with Go's own encoder and decodes our QuerySample records with Go's
// own decoder (standard library only, built offline into a temporary directory).
#include "delivery/metrics_link.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "sys/child_process.h"
#include "util/gob_encoder.h"

namespace zurid::delivery {
namespace {

namespace fs = std::filesystem;
using metrics::QuerySample;

std::string quoted(const fs::path& p) { return fmt::format("'{}'", p.string()); }

std::string hex(std::string_view b) {
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Statuses reported to the task table, in order.
struct Statuses {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  StatusFn fn() {
    return [this](std::string_view task, std::string_view status, std::string_view) {
      std::lock_guard lk(mu);
      got.emplace_back(task, status);
    };
  }
  int count(std::string_view task, std::string_view status) {
    std::lock_guard lk(mu);
    return static_cast<int>(
        std::count(got.begin(), got.end(), std::pair<std::string, std::string>(task, status)));
  }
};

class FakeSibling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v go >/dev/null 2>&1") != 0) return;
    char tmpl[] = "/tmp/zurid-sibling-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    build_ = tmpl;
    std::string cmd = fmt::format(
        "cd {0} && env GOENV=off GOCACHE={1} GOPATH={2} GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local "
        "GOSUMDB=off CGO_ENABLED=0 go build -o {3} {4} 2>&1",
        quoted(build_), quoted(build_ / "cache"), quoted(build_ / "gopath"), quoted(build_ / "sibling"),
        quoted(fs::path(ZURID_SOURCE_DIR) / "tests/delivery/fake_sibling/main.go"));
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[512];
    std::size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) buildLog_.append(buf, n);
    built_ = f && ::pclose(f) == 0;
  }
  static void TearDownTestSuite() {
    if (!build_.empty()) fs::remove_all(build_);
  }
  void SetUp() override {
    if (build_.empty()) GTEST_SKIP() << "go is not installed";
    ASSERT_TRUE(built_) << buildLog_;
    char tmpl[] = "/tmp/zurid-run-XXXXXX";
    runDir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!runDir_.empty()) fs::remove_all(runDir_);
  }

  // The next event line of the sibling of the given kind (others are kept in `seen`).
  static nlohmann::json next(sys::testing::ChildProcess& p, std::string_view event,
                             std::vector<nlohmann::json>& seen) {
    for (;;) {
      std::string line = p.ReadLine();
      if (line.empty()) return nullptr;
      auto j = nlohmann::json::parse(line);
      seen.push_back(j);
      if (j["event"] == event) return j;
    }
  }

  static inline fs::path build_;
  static inline bool built_ = false;
  static inline std::string buildLog_;
  fs::path runDir_;
};

QuerySample sampleNo(int i) {
  QuerySample s;
  s.Query = 0xfedcba9876543210ull + i;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.1.2.3";
  s.Host = 42;
  s.Ts = 1447409070 + i;
  s.Latency = 0.25 * i;
  s.Text = fmt::format("SELECT {} FROM t WHERE a = 'é'", i);
  s.Truncated = i % 2 == 1;
  s.SampleError = i % 3 == 0 ? "42P01" : "";
  s.SampleWarnings = i;
  s.ConnectionId = i % 2 ? "17" : "";
  return s;
}

TEST_F(FakeSibling, ValueMessagesMatchAGoSenderByteForByte) {
  sys::testing::ChildProcess p({(build_ / "sibling").string(), "-encode"});
  const std::string first = p.ReadLine(), second = p.ReadLine();
  ASSERT_EQ(p.Wait(), 0) << p.Stderr();
  QuerySample s;
  s.Query = 0xfedcba9876543210ull;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.1.2.3";
  s.Host = 42;
  s.Ts = 1447409070;
  s.Latency = 1.5;
  s.Text = "SELECT * FROM t WHERE a = 'é'";
  s.Truncated = true;
  s.SampleError = "42P01";
  s.SampleWarnings = 2;
  s.ConnectionId = "17";
  QuerySampleEncoder enc;
  std::string a, b;
  enc.Encode(s, a);
  s.Truncated = false;
  s.Text = "x";
  enc.Encode(s, b);
  // The second sample of a stream is one value message, with no definitions before it.
  EXPECT_EQ(hex(b), second);
  // The first one ends with the same value message as Go's; the definitions before it name
  // our list type differently (Go puts its package name in it), and are checked by Go's
  // decoder in the link test.
  const std::string value = first.substr(first.size() - 2 * (1 + 0x5d));  // count byte 0x5d
  EXPECT_TRUE(hex(a).ends_with(value)) << hex(a) << "\n" << first;
}

TEST_F(FakeSibling, SamplesOutRecordsInAcrossACutConnection) {
  const fs::path socket = runDir_ / "re-divud-aduvivo_42" / "ipc";
  util::Chan<QuerySample> samples(64);
  util::Chan<MetricAgentData> state(kMetricsStateCapacity);
  util::Chan<int> quit(0);
  Statuses st;
  std::shared_ptr<util::Chan<int>> exitRequest;
  std::mutex exitMu;
  // The link starts before the sibling listens: it keeps dialing until the socket is there.
  std::thread link([&] {
    ConnectToMetrics(
        &samples, state, &quit, runDir_.string(), 42,
        [&](std::shared_ptr<util::Chan<int>> req) {
          std::lock_guard lk(exitMu);
          exitRequest = std::move(req);
        },
        st.fn(), "re-divud-aduvivo", LinkTimings{std::chrono::milliseconds(20), 240});
  });
  sys::testing::ChildProcess sib(
      {(build_ / "sibling").string(), "-socket", socket.string(), "-drop-after", "3"});
  std::vector<nlohmann::json> seen;
  ASSERT_NE(next(sib, "accepted", seen), nullptr);
  for (int i = 1; i <= 3; ++i) samples.send(sampleNo(i));
  // The sibling cuts the first connection in the middle of a record after three samples; the
  // link dials again and carries on.
  ASSERT_NE(next(sib, "dropped", seen), nullptr);
  auto again = next(sib, "accepted", seen);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again["conn"], 2);
  for (int i = 4; i <= 6; ++i) samples.send(sampleNo(i));
  std::vector<nlohmann::json> got;
  for (const auto& j : seen)
    if (j["event"] == "sample") got.push_back(j);
  while (got.size() < 6) {
    auto j = next(sib, "sample", seen);
    ASSERT_NE(j, nullptr) << "only " << got.size() << " samples";
    got.push_back(j);
  }
  for (int i = 1; i <= 6; ++i) {
    const auto& j = got[i - 1];
    const QuerySample want = sampleNo(i);
    EXPECT_EQ(j["conn"], i <= 3 ? 1 : 2);
    EXPECT_EQ(j["query"].get<uint64_t>(), want.Query);
    EXPECT_EQ(j["db"], want.Database);
    EXPECT_EQ(j["user"], want.User);
    EXPECT_EQ(j["origin"], want.Origin);
    EXPECT_EQ(j["host"], 42);
    EXPECT_EQ(j["ts"].get<uint32_t>(), want.Ts);
    EXPECT_EQ(j["latency"].get<double>(), want.Latency);
    EXPECT_EQ(j["text"], want.Text);
    EXPECT_EQ(j["truncated"], want.Truncated);
    EXPECT_EQ(j["sampleError"], want.SampleError);
    EXPECT_EQ(j["sampleWarnings"].get<uint32_t>(), want.SampleWarnings);
    EXPECT_EQ(j["connectionId"], want.ConnectionId);
    EXPECT_EQ(j["explainEmpty"], true);
  }

  // Each connection brought the two records of a non-zero type; the cut one is not there.
  std::vector<MetricAgentData> records;
  while (records.size() < 4) {
    auto r = state.recv_until(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(r) << records.size();
    records.push_back(*r);
  }
  const std::vector<MetricAgentData> want{{1, "server_version", "15.4"},
                                          {7, "max_connections", "100"},
                                          {1, "server_version", "15.4"},
                                          {7, "max_connections", "100"}};
  EXPECT_EQ(records, want);

  {
    std::lock_guard lk(exitMu);
    ASSERT_NE(exitRequest, nullptr);
    exitRequest->close();
  }
  EXPECT_EQ(quit.recv(), 1);
  link.join();
  EXPECT_EQ(st.count("connectToMetrics", "Started"), 1);
  EXPECT_EQ(st.count("connectToMetrics", "Exited"), 1);
  EXPECT_EQ(st.count("connectToMetrics", "OK"), 2);
  EXPECT_EQ(st.count("forwardSamples", "Started"), 2);
  EXPECT_EQ(st.count("forwardSamples", "Exited"), 2);
  EXPECT_EQ(st.count("forwardSamples", "OK"), 6);
  EXPECT_EQ(st.count("collectServerVars", "OK"), 4);
  EXPECT_GE(st.count("collectServerVars", "Error"), 1);
}

TEST_F(FakeSibling, AClosedSamplesQueueEndsTheLink) {
  const fs::path socket = runDir_ / "re-divud-aduvivo_7" / "ipc";
  sys::testing::ChildProcess sib({(build_ / "sibling").string(), "-socket", socket.string()});
  std::vector<nlohmann::json> seen;
  ASSERT_NE(next(sib, "listening", seen), nullptr);
  util::Chan<QuerySample> samples(64);
  util::Chan<MetricAgentData> state(1);  // room for one record: the second is dropped
  util::Chan<int> quit(0);
  Statuses st;
  std::thread link([&] { ConnectToMetrics(&samples, state, &quit, runDir_.string(), 7, {}, st.fn()); });
  samples.send(sampleNo(1));
  ASSERT_NE(next(sib, "sample", seen), nullptr);
  // The second record found the queue full.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (st.count("collectServerVars", "Error") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  samples.close();
  EXPECT_EQ(quit.recv(), 1);
  link.join();
  EXPECT_EQ(state.size(), 1u);
  EXPECT_EQ(st.count("collectServerVars", "OK"), 1);
  EXPECT_GE(st.count("collectServerVars", "Error"), 1);
  EXPECT_EQ(st.count("connectToMetrics", "Exited"), 1);
}

// At the agent's end the samples queue is closed and the exit asked for at once, while the link
// may still hold samples: more than the socket takes at once here, so that some are still
// queued or half written when the exit comes. They all go out, in order.
TEST_F(FakeSibling, SamplesQueuedJustBeforeTheEndAreWritten) {
  const fs::path socket = runDir_ / "re-divud-aduvivo_9" / "ipc";
  sys::testing::ChildProcess sib({(build_ / "sibling").string(), "-socket", socket.string()});
  std::vector<nlohmann::json> seen;
  ASSERT_NE(next(sib, "listening", seen), nullptr);
  constexpr int kSamples = 150;
  util::Chan<QuerySample> samples(kSamples);
  util::Chan<MetricAgentData> state(kMetricsStateCapacity);
  util::Chan<int> quit(0);
  std::shared_ptr<util::Chan<int>> exitRequest;
  std::mutex exitMu;
  std::thread link([&] {
    ConnectToMetrics(&samples, state, &quit, runDir_.string(), 9,
                     [&](std::shared_ptr<util::Chan<int>> req) {
                       std::lock_guard lk(exitMu);
                       exitRequest = std::move(req);
                     },
                     {});
  });
  ASSERT_NE(next(sib, "accepted", seen), nullptr);
  // The sibling prints every sample it reads; read as it goes, or it would stop reading.
  std::vector<uint64_t> got;
  std::thread reader([&] {
    std::vector<nlohmann::json> lines;
    next(sib, "read-end", lines);  // the link has closed the connection
    for (const auto& j : lines)
      if (j["event"] == "sample") got.push_back(j["query"].get<uint64_t>());
  });
  const std::string text(4000, 'x');
  for (int i = 1; i <= kSamples; ++i) {
    QuerySample s = sampleNo(i);
    s.Text = text;
    samples.send(std::move(s));
  }
  // In the agent's order: the queue closes, then the exit request.
  samples.close();
  {
    std::lock_guard lk(exitMu);
    ASSERT_NE(exitRequest, nullptr);
    exitRequest->close();
  }
  EXPECT_EQ(quit.recv(), 1);
  link.join();
  reader.join();
  ASSERT_EQ(got.size(), kSamples);
  for (int i = 1; i <= kSamples; ++i) EXPECT_EQ(got[i - 1], sampleNo(i).Query);
}

// ---- the connection manager with handlers of the test's own -------------------------------------

// A listener that counts connections and keeps them open.
struct Listener {
  explicit Listener(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 16) == 0;
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu);
        conns.push_back(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
    for (int c : conns) ::close(c);
  }
  int accepted() {
    std::lock_guard lk(mu);
    return static_cast<int>(conns.size());
  }
  // Whether n connections have been accepted (waits a while for them).
  bool waitAccepted(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (accepted() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return accepted() == n;
  }
  int fd;
  bool ok = false;
  std::mutex mu;
  std::vector<int> conns;
  std::thread thread;
};

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zurid-link-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A handler that records its runs and returns the next code of its script (the last one
// repeats) at its first step; with keep it returns nothing and keeps the connection instead.
struct Scripted {
  std::vector<CommFuncExitcode> codes;
  bool keep = false;
  std::atomic<int> runs{0};

  struct Handler final : CommHandler {
    explicit Handler(Scripted& s) : s(s) {}
    void Open() override { n = s.runs++; }
    std::optional<CommFuncExitcode> Step(Conn&) override {
      if (s.keep) return std::nullopt;
      return s.codes[std::min<std::size_t>(n, s.codes.size() - 1)];
    }
    Scripted& s;
    int n = 0;
  };
  CommHandlerPtr handler() { return std::make_unique<Handler>(*this); }
};

std::vector<CommHandlerPtr> handlers(Scripted& a, Scripted& b) {
  std::vector<CommHandlerPtr> v;
  v.push_back(a.handler());
  v.push_back(b.handler());
  return v;
}

TEST(RunLink, ExitCodesOfTheHandlers) {
  TempDir dir;
  const fs::path sock = dir.path / "ipc";
  Listener l(sock);
  ASSERT_TRUE(l.ok);

  {  // Both handlers done: the link ends without dialing again.
    Scripted a{{kCommDone}}, b{{kCommDone}};
    Statuses st;
    util::Chan<int> exitRequest(0);
    RunLink(sock.string(), "t", handlers(a, b), exitRequest, st.fn());
    EXPECT_TRUE(exitRequest.closed());
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 1);
    EXPECT_EQ(st.count("t", "Started"), 1);
    EXPECT_EQ(st.count("t", "OK"), 1);
    EXPECT_EQ(st.count("t", "Exited"), 1);
    EXPECT_TRUE(l.waitAccepted(1));
  }
  {  // A restart stops the other handler too; both run again on a new connection, where the
     // first one then asks to end the link.
    Scripted a{{kCommRestart, kCommExit}}, b{{}, true};
    util::Chan<int> exitRequest(0);
    RunLink(sock.string(), "", handlers(a, b), exitRequest);
    EXPECT_EQ(a.runs, 2);
    EXPECT_EQ(b.runs, 2);
    // Both connections were accepted, possibly after the link was over.
    EXPECT_TRUE(l.waitAccepted(3));
  }
  {  // One handler done, the other restarts: only the other one runs again.
    Scripted a{{kCommDone}}, b{{kCommRestart, kCommRestart, kCommExit}};
    util::Chan<int> exitRequest(0);
    RunLink(sock.string(), "", handlers(a, b), exitRequest);
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 3);
  }
}

TEST(RunLink, NoHandlerStartsNothing) {
  Statuses st;
  util::Chan<int> exitRequest(0);
  RunLink("/nonexistent/ipc", "t", {}, exitRequest, st.fn());
  EXPECT_TRUE(exitRequest.closed());
  EXPECT_TRUE(st.got.empty());
}

TEST(RunLink, ExitRequestWhileConnected) {
  TempDir dir;
  const fs::path sock = dir.path / "ipc";
  Listener l(sock);
  Scripted a{{}, true}, b{{}, true};
  util::Chan<int> exitRequest(0);
  std::thread link([&] { RunLink(sock.string(), "", handlers(a, b), exitRequest); });
  while (a.runs == 0 || b.runs == 0) std::this_thread::yield();
  exitRequest.send(1);
  link.join();
  EXPECT_EQ(a.runs, 1);  // no second generation
  EXPECT_EQ(b.runs, 1);
}

TEST(RunLink, ExitRequestWhileDialing) {
  TempDir dir;
  Scripted a{{kCommRestart}};
  Statuses st;
  util::Chan<int> exitRequest(0);
  std::thread link([&] {
    std::vector<CommHandlerPtr> one;
    one.push_back(a.handler());
    RunLink((dir.path / "nobody-listens").string(), "t", std::move(one), exitRequest, st.fn(),
            LinkTimings{std::chrono::milliseconds(5), 3});
  });
  while (st.count("t", "Error") < 5) std::this_thread::yield();
  exitRequest.close();
  link.join();
  EXPECT_EQ(a.runs, 0);
  EXPECT_EQ(st.count("t", "OK"), 0);
  EXPECT_EQ(st.count("t", "Exited"), 1);
  // Sending after the end does not block.
  EXPECT_FALSE(exitRequest.send(1));
}

// The records handler is driven by hand over a socket pair, the stream fed one byte per step:
// a record whose byte count takes several bytes, and a record cut in the middle at the end.
TEST(CollectServerVars, RecordsArriveOneByteAtATime) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  net::Socket peer(fds[0]);
  Conn conn{net::Socket(fds[1])};
  ::fcntl(conn.Fd(), F_SETFL, ::fcntl(conn.Fd(), F_GETFL) | O_NONBLOCK);

  std::string stream;
  const util::gob::FieldDef fields[] = {
      {"Type", util::gob::kUintId}, {"Name", util::gob::kStringId}, {"Value", util::gob::kStringId}};
  util::gob::PutStructType(stream, 65, "MetricAgentData", fields);
  const std::vector<MetricAgentData> want{
      {3, "version", std::string(300, 'v')}, {0, "skipped", "x"}, {9, "n", ""}};
  std::string last;  // the last record's message
  for (const auto& d : want) {
    last.clear();
    std::string p;
    util::gob::RecordWriter w(p);
    w.field(d.Type != 0, [&](std::string& b) { util::gob::PutUint(b, d.Type); });
    w.field(!d.Name.empty(), [&](std::string& b) { util::gob::PutString(b, d.Name); });
    w.field(!d.Value.empty(), [&](std::string& b) { util::gob::PutString(b, d.Value); });
    w.end();
    util::gob::PutMessage(last, 65, p);
    stream += last;
  }

  util::Chan<MetricAgentData> state(8);
  Statuses st;
  auto h = collectServerVars(state, st.fn());
  h->Open();
  for (char c : stream) {
    ASSERT_EQ(::send(peer.get(), &c, 1, 0), 1);
    ASSERT_EQ(h->Step(conn), std::nullopt);
  }
  EXPECT_EQ(state.size(), 2u);
  EXPECT_EQ(state.try_recv(), want[0]);
  EXPECT_EQ(state.try_recv(), want[2]);
  EXPECT_EQ(st.count("collectServerVars", "OK"), 2);

  // Half a message, then the end of the stream.
  ASSERT_EQ(::send(peer.get(), last.data(), 2, 0), 2);
  EXPECT_EQ(h->Step(conn), std::nullopt);
  ::shutdown(peer.get(), SHUT_WR);
  EXPECT_EQ(h->Step(conn), kCommRestart);
  EXPECT_EQ(st.count("collectServerVars", "Error"), 1);
}

TEST(RunLink, EndpointNames) {
  struct Case {
    std::string path;
    std::string want;  // "" for "invalid socket name"
  } const cases[] = {
      {"  /var/run/halvane/re-divud-aduvivo_42/ipc\n", "/var/run/halvane/re-divud-aduvivo_42/ipc"},
      {"ipc", "ipc"},
      {"", ""},
      {" \t ", ""},
      {"/// - ./", ""},
      {"/tmp/what?/ipc", ""},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().msg, "invalid socket name");
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_FALSE(resolve("/" + std::string(200, 'a')));
  EXPECT_EQ(MetricsEndpointPath("/var/run/halvane", "re-divud-aduvivo", 42),
            "/var/run/halvane/re-divud-aduvivo_42/ipc");
  EXPECT_EQ(MetricsEndpointPath("/var/run/halvane/", "re-divud-aduvivo", 0),
            "/var/run/halvane/re-divud-aduvivo_0/ipc");
}

}  // namespace
}  // namespace zurid::delivery
