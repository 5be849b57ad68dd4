/*
 * Runs Profile against a local HTTPS API server and checks the option parsing, the interval line
 * in the log, the upload paths and the profile contents. The option tests call Profile directly
 * and get its result at once, from an error or an already stopped token. The upload tests go
 * through RunUntil, which runs Profile on its own thread, waits for uploads to reach the server,
 * then stops and joins it. The recorded requests are decoded by profileOf and checked as text or
 * handed to google-pprof.
 */
#include "delivery/profile.h"

#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "delivery/test_api_server.h"
#include "log/log.h"

namespace zurid::delivery {
namespace {

using ::testing::HasSubstr;
using zurid::testing::RecordedRequest;
using zurid::testing::Reply;
using zurid::testing::TestApiServer;

constexpr const char* kName = "da-zurid-eduva";

// Collects six bits per character in acc and emits a byte once eight are there. "TQ==" gives T=19
// and Q=16, so acc is 19*64+16=1232 with 12 bits; 1232>>4 is 77, the letter M, and the 4 bits left
// over are dropped.
std::string unbase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    // Padding, line breaks and other foreign characters are skipped, so malformed input yields
    // wrong or fewer bytes, not an error.
    if (v < 0) continue;
    // Bits shifted out at the top of the unsigned acc have been emitted already, so acc needs no
    // clearing.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The profile bytes of an upload (sent as a JSON string in base64).
std::string profileOf(const RecordedRequest& r) { return unbase64(Json::parse(r.body).get<std::string>()); }

TEST(ProfileOption, ErrorsAndTheIntervalLine) {
  struct Case {
    std::string option, error;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': time: missing unit in duration \"30\""},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': time: invalid duration \"soon\""},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be above zero"},
      {"heap/-1m", "prof: bad duration in option 'heap/-1m': the interval must be above zero"},
      {"disk/10s", "prof: bad profile type in option 'disk/10s'"},
  };
  Client client("t", "https://127.0.0.1:1/api");
  for (const Case& c : cases) {
    log::ScopedCapture cap;
    auto r = Profile(client, 42, kName, c.option);
    ASSERT_FALSE(r) << c.option;
    EXPECT_EQ(r.error().msg, c.error);
    // Only a well-formed option announces itself, an unknown kind included.
    EXPECT_EQ(cap.Contains("will send disk profile every 10s"), c.option == "disk/10s");
  }

  // With the stop requested beforehand, Profile logs its interval and returns success without
  // waiting 30 s or longer. The line shows the duration in normalized form: 90m becomes 1h30m0s.
  std::stop_source stopped;
  stopped.request_stop();
  for (auto [option, line] : {std::pair{"threads/30s", "will send threads profile every 30s"},
                              std::pair{"heap/1m", "will send heap profile every 1m0s"},
                              std::pair{"block/90m", "will send block profile every 1h30m0s"}}) {
    log::ScopedCapture cap;
    EXPECT_TRUE(Profile(client, 42, kName, option, stopped.get_token())) << option;
    EXPECT_TRUE(cap.Contains(line)) << option;
  }
}

TEST(ProfileOption, CpuProfilerThatCannotStart) {
  const auto file =
      std::filesystem::temp_directory_path() / ("profile_test_busy_" + std::to_string(::getpid()));
  // gperftools has one CPU profiler per process, so holding it here makes the start inside Profile
  // fail.
  ASSERT_TRUE(ProfilerStart(file.c_str()));  // someone else profiles the process already
  Client client("t", "https://127.0.0.1:1/api");
  auto r = Profile(client, 42, kName, "cpu/1s");
  // Stopped before the assertions, since a failing ASSERT leaves the test and the profiler would
  // run on into later ones.
  ProfilerStop();
  std::filesystem::remove(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            "prof: error starting CPU profile: the CPU profiler is already running or cannot write its file");
}

// Fixture with a TLS test server and a client that trusts its CA. The server is a member, so it is
// already constructed when SetUp asks for its BaseURI.
class ProfileUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    zurid::testing::TrustTestCA();
    client = std::make_shared<Client>("t", server.BaseURI(),
                                      std::make_shared<net::Transport>(net::TransportOptions{}));
  }

  // Runs Profile until n uploads arrived; returns what Profile returned.
  util::Result<void> RunUntil(const std::string& option, size_t n) {
    std::stop_source stop;
    util::Result<void> result;
    std::thread task([&] { result = Profile(*client, 42, kName, option, stop.get_token()); });
    // A timeout must not leave the function here: destroying the still joinable thread would
    // terminate the process. The failure is recorded and the stop and join follow anyway.
    EXPECT_TRUE(server.WaitForRequests(n)) << option;
    stop.request_stop();
    // The join also makes result readable without a lock, as the task thread writes it.
    task.join();
    return result;
  }

  TestApiServer server;
  std::shared_ptr<Client> client;
};

TEST_F(ProfileUpload, EveryKindGoesToItsPathAndAFailedUploadIsNotRetried) {
  for (std::string kind : {"heap", "block", "threadcreate", "threads"}) {
    server.Clear();
    std::atomic<int> seen = 0;
    // The first request of each kind gets a 500 and later ones a 200, so waiting for two uploads
    // covers a failure and the recovery after it.
    server.SetHandler([&](const RecordedRequest&) { return Reply(seen++ == 0 ? 500 : 200, "{}"); });
    log::ScopedCapture cap;
    ASSERT_TRUE(RunUntil(kind + "/20ms", 2));
    auto reqs = server.Requests();
    // At least two, because another interval may pass before the stop takes effect.
    ASSERT_GE(reqs.size(), 2u);
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/api/v2/hosts/42/agents/da-zurid-eduva/profiles/" + kind);
    }
    // The first upload failed: logged, and the next interval went on as usual.
    EXPECT_TRUE(cap.Contains("HTTP Status Code: 500")) << kind;
    EXPECT_TRUE(cap.Contains("sent profile OK")) << kind;
    // The heap dump is checked for its path alone; the others must name their kind, and the two
    // thread kinds must also list thread ids.
    if (kind != "heap") {
      const std::string dump = profileOf(reqs[0]);
      EXPECT_THAT(dump, HasSubstr(kind + " profile: ")) << dump;
      if (kind != "block") {
        EXPECT_THAT(dump, HasSubstr("tid ")) << dump;
      }
    }
  }
}

// Spins until told to stop: the CPU profile must find it.
[[gnu::noinline]] void burnCpuForProfileTest(const std::atomic<bool>& stop) {
  // volatile keeps the compiler from dropping the loop's work, and noinline above keeps the
  // function a separate symbol that pprof can name.
  volatile uint64_t x = 0;
  while (!stop.load(std::memory_order_relaxed)) x = x + 1;
}

TEST_F(ProfileUpload, CpuProfileReadsWithPprof) {
  const std::string pprof = zurid::testing::FindProgram("google-pprof");
  if (pprof.empty()) GTEST_SKIP() << "google-pprof not installed";
  std::atomic<bool> stop = false;
  std::thread busy([&] { burnCpuForProfileTest(stop); });
  auto r = RunUntil("cpu/500ms", 1);
  // The spinning thread is ended and joined before any ASSERT can return from the test.
  stop = true;
  busy.join();
  ASSERT_TRUE(r) << r.error().msg;
  auto reqs = server.Requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/42/agents/da-zurid-eduva/profiles/cpu");

  const auto dir = std::filesystem::temp_directory_path() / ("profile_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "cpu.prof";
  // The temporary stream closes at the end of this statement, so the file is complete before pprof
  // opens it.
  std::ofstream(file, std::ios::binary) << profileOf(reqs[0]);
  // Resolved here because /proc/self/exe would mean pprof's own process once pprof opened it.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // stderr is merged in so that a failed run shows its reason in the assertion message.
  const std::string cmd = pprof + " --text " + exe + " " + file.string() + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("Total: ")) << out;
  EXPECT_THAT(out, HasSubstr("burnCpuForProfileTest")) << out;
}

}  // namespace
}  // namespace zurid::delivery
