/*
 * Tests the agent's start-up code: parsing options from arguments, environment and files, the
 * settings derived from them, the processor limit, and the supervisor's log streams. Option tests
 * parse into a fixture that holds its own settings and environment and turns a process exit into
 * an exception. Tests that change processor affinity or descriptors fork first; the child reports
 * through its exit status, which the parent collects with waitpid. Golden-file tests compare the
 * captured listing byte for byte.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/options.h"
#include "agent/startup.h"
#include "log/log.h"

namespace zurid::agent {
namespace {

// Thrown by the fixture's Exit hook, so that a parse that would end the process unwinds to the
// test with its exit code.
struct Exited {
  int code;
};

// Binary mode keeps the bytes exact for the golden comparison. A file that cannot be opened gives
// an empty string, so the comparison fails rather than the read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The agent's whole option table in a configuration object of its own, with output, exit and
// environment captured.
struct AgentConfigFixture {
  // The Environ hook captures this and reads env when it is called, so a test may fill env after
  // construction but must not copy or move the fixture.
  AgentConfigFixture() {
    BuildAgentConfig(cfg, s);
    cfg.Out = &out;
    cfg.Exit = [](int code) { throw Exited{code}; };
    cfg.Environ = [this] { return env; };
  }
  // Parse writes its results here, which is why tests read f.s afterwards. Declared before cfg, it
  // is destroyed after it.
  Settings s;
  config::Config cfg;
  std::ostringstream out;
  std::vector<std::string> env;
};

// Values from either file could change the listings, so tests that compare listings skip when one
// exists.
bool DefaultFilesPresent() {
  return std::filesystem::exists("/etc/halvane/da-zurid-eduva.conf") ||
         std::filesystem::exists("/etc/halvane/global.conf");
}

TEST(AgentOptions, HelpListingMatchesGolden) {
  if (DefaultFilesPresent()) GTEST_SKIP() << "default configuration files exist on this machine";
  AgentConfigFixture f;
  try {
    (void)f.cfg.Parse({"--help"});
    // Reached only if Parse returns instead of calling Exit. FAIL also leaves the test, so the
    // golden comparison is not run then.
    FAIL() << "help returned";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_EQ(f.out.str(), ReadFile(ZURID_SOURCE_DIR "/tests/agent/testdata/help.txt"));
}

TEST(AgentOptions, HelpSecretListingMatchesGolden) {
  if (DefaultFilesPresent()) GTEST_SKIP() << "default configuration files exist on this machine";
  AgentConfigFixture f;
  // Unlike --help, this option lets Parse return normally and just sets a flag; the listing is
  // printed by the separate Usage call.
  ASSERT_TRUE(f.cfg.Parse({"--help-secret"}).has_value());
  EXPECT_TRUE(f.s.helpSecret);
  f.cfg.Usage(true);
  EXPECT_EQ(f.out.str(), ReadFile(ZURID_SOURCE_DIR "/tests/agent/testdata/help_secret.txt"));
}

TEST(AgentOptions, RegistrationOrderAndReportedConfig) {
  AgentConfigFixture f;
  // Nothing has been parsed yet, so these are the defaults as registered, with durations written
  // out in full, such as 1m0s.
  auto cur = f.cfg.CurrentConfig();
  EXPECT_EQ(cur.size(), 77u);  // 73 agent options and the framework's four
  EXPECT_EQ(cur["latency-histogram"], "false");
  EXPECT_EQ(cur["latency-histogram-period"], "1m0s");
  EXPECT_EQ(cur["rtime-warn"], "1h0m0s");
  EXPECT_EQ(cur["sample-interval"], "360");
  EXPECT_EQ(cur["digest-pfx-collapse"], "temp_,tmp_");
  EXPECT_EQ(cur["tag-delimiters"], "= ");
  // Everything the hidden list names is a registered option.
  for (const auto& name : HiddenOptions()) EXPECT_NE(f.cfg.Lookup(name), nullptr) << name;
  // The loop proves that each listed name exists but would not notice one dropped from the list;
  // the count does.
  EXPECT_EQ(HiddenOptions().size(), 25u);
}

TEST(AgentOptions, ValuesFromEnvironmentAndFilesShowInListing) {
  if (DefaultFilesPresent()) GTEST_SKIP() << "default configuration files exist on this machine";
  AgentConfigFixture f;
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("agent_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before Parse
  // opens it. The JSON mixes a bare number with strings; the listing quotes both.
  std::ofstream(dir / "a.conf") << R"({"log-level": 6, "support-ipv6": "true", "tag-blacklist": "a,b"})";
  // An option's variable is HV_ plus its name in capitals with underscores for hyphens: host-id
  // becomes HV_HOST_ID. The configuration file is itself named this way.
  f.env = {"HV_API_TOKEN=s3cret", "HV_CONFIG_FILE=" + (dir / "a.conf").string(), "HV_HOST_ID=42"};
  try {
    (void)f.cfg.Parse({"-h"});
    FAIL();
  } catch (const Exited&) {
  }
  std::filesystem::remove_all(dir);
  const std::string out = f.out.str();
  // The listing masks the token, while CurrentConfig below still returns it in plain text, so
  // whoever reports that map has to mask it.
  EXPECT_NE(out.find("  -api-token                   \"******\"\n"), std::string::npos);
  EXPECT_NE(out.find("  -host-id                     \"42\"\n"), std::string::npos);
  EXPECT_NE(out.find("  -log-level                   \"6\"\n"), std::string::npos);
  EXPECT_NE(out.find("  -support-ipv6                \"true\"\n"), std::string::npos);
  EXPECT_NE(out.find("  -tag-blacklist               \"a,b\"\n"), std::string::npos);
  EXPECT_EQ(f.cfg.CurrentConfig()["api-token"], "s3cret");
}

TEST(AgentOptions, SupportIPv6RejectsOtherWords) {
  AgentConfigFixture f;
  auto r = f.cfg.Parse({"-support-ipv6=yes"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "invalid value \"yes\" for flag -support-ipv6: value not allowed");
}

// The agent's ranges: every value its readers cannot take is refused with the option named,
// from whichever source it came.
TEST(AgentOptions, OutOfRangeValuesAreRefused) {
  // Each case fills either args or env, not both. A value from the environment must also have its
  // variable named in the message.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  // Some values probe the width of the check. 4294967297 is 2^32 + 1 and would become an
  // acceptable 1 if cut to 32 bits first. The limit 9223372036854 is 2^63 - 1 divided by a
  // million, rounded down. In the last case "maybe" is not taken as the value of --fetch-config
  // but refused as a stray argument, whereas "false" is accepted further down.
  const Case cases[] = {
      {{"-max-conn=0"}, {}, "invalid value \"0\" for flag -max-conn: must be between 1 and 2147483647"},
      {{"-max-query-slots", "0"},
       {},
       "invalid value \"0\" for flag -max-query-slots: must be between 1 and 2147483647"},
      {{"-capture-buflen=4294967297"},
       {},
       "invalid value \"4294967297\" for flag -capture-buflen: must be between 0 and 2147483647"},
      {{"-query-obfuscation=7"},
       {},
       "invalid value \"7\" for flag -query-obfuscation: must be between 0 and 2"},
      {{"-capture-subsampling=64"},
       {},
       "invalid value \"64\" for flag -capture-subsampling: must be between 0 and 8"},
      {{"-slow-query-time=-1s"}, {}, "invalid value \"-1s\" for flag -slow-query-time: must not be negative"},
      {{"-digest-queue-size=0"},
       {},
       "invalid value \"0\" for flag -digest-queue-size: must be between 1 and 2147483647"},
      {{"-sample-interval=-1"},
       {},
       "invalid value \"-1\" for flag -sample-interval: must be a finite number of at least 0"},
      {{"-log-max-size=10000000000000"},
       {},
       "invalid value \"10000000000000\" for flag -log-max-size: must be between 0 and 9223372036854"},
      {{},
       {"HV_MAX_CONN=abc"},
       "invalid value \"abc\" for flag -max-conn from environment variable HV_MAX_CONN: strconv.ParseInt: "
       "parsing \"abc\": invalid syntax"},
      {{},
       {"HV_SAMPLE_INTERVAL=6m"},
       "invalid value \"6m\" for flag -sample-interval from environment variable HV_SAMPLE_INTERVAL: "
       "strconv.ParseFloat: parsing \"6m\": invalid syntax"},
      {{},
       {"HV_CAPTURE_SUBSAMPLING=300"},
       "invalid value \"300\" for flag -capture-subsampling from environment variable "
       "HV_CAPTURE_SUBSAMPLING: must be between 0 and 8"},
      {{"-run-as=no-such-user-x"}, {}, "invalid value \"no-such-user-x\" for flag -run-as: no such user"},
      {{"-run-as", "root"}, {}, "invalid value \"root\" for flag -run-as: the user is root"},
      {{},
       {"HV_CA_FILE=/nonexistent/ca.pem"},
       "invalid value \"/nonexistent/ca.pem\" for flag -ca-file from environment variable HV_CA_FILE: No "
       "such file or directory"},
      {{"--fetch-config", "maybe", "-host-id=1"},
       {},
       "unexpected argument \"maybe\": options are written -name=value, -name value or --name value"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps settings and environment from carrying over to the next.
    AgentConfigFixture f;
    f.env = c.env;
    auto r = f.cfg.Parse(c.args);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().msg, c.err);
  }
  // The limits themselves are taken, and "--name value" reaches every later option.
  AgentConfigFixture f;
  ASSERT_TRUE(f.cfg
                  .Parse({"--fetch-config", "false", "-max-conn=1", "-capture-subsampling=8",
                          "--query-obfuscation", "2", "-capture-buflen=2147483647"})
                  .has_value());
  EXPECT_FALSE(f.s.fetchConfig);
  EXPECT_EQ(f.s.MaxConnections, 1);
  EXPECT_EQ(f.s.queryObfuscation, 2);
  EXPECT_EQ(f.s.captureBuflen, 2147483647);
}

TEST(DerivedSettings, CaptureMode) {
  struct Case {
    std::string in, lowered;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"sync", "sync", kCaptureSync}, {"ASYNC", "async", kCaptureAsync},
      {"Auto", "auto", kCaptureAuto}, {"bogus", "bogus", std::nullopt},
      {"", "", std::nullopt},
  };
  // Copied on purpose: ParseCaptureMode changes its argument, and the second check reads the
  // changed text, so the two checks must stay in this order.
  for (auto c : cases) {
    EXPECT_EQ(ParseCaptureMode(c.in), c.want) << c.lowered;
    EXPECT_EQ(c.in, c.lowered) << "lowered in place, so the report shows the lowered text";
  }
}

TEST(DerivedSettings, ScalingDigestLimitIPv6Fulltext) {
  // The factor is 2 to the given power when the flag is set, otherwise 1: 3 gives 8. From 64 on
  // the result must be 0, which needs its own branch, since shifting a 64-bit value by 64 or more
  // is undefined in C++.
  EXPECT_EQ(ScalingFactor(true, 3), 8u);
  EXPECT_EQ(ScalingFactor(false, 3), 1u);
  EXPECT_EQ(ScalingFactor(true, 0), 1u);
  EXPECT_EQ(ScalingFactor(true, 63), uint64_t(1) << 63);
  EXPECT_EQ(ScalingFactor(true, 64), 0u);
  EXPECT_EQ(ScalingFactor(true, 1000), 0u);

  // The cap 2147483583 is 64 below the largest 32-bit int. A negative limit and one just above the
  // cap both become the cap, while 0 stays 0.
  EXPECT_EQ(DigestLimit(-1), 2147483583);
  EXPECT_EQ(DigestLimit(2147483584), 2147483583);
  EXPECT_EQ(DigestLimit(0), 0);
  EXPECT_EQ(DigestLimit(2048), 2048);

  // "auto" follows the second argument; an explicit choice overrides it. Set changes the same
  // object, so the order of these steps matters.
  auto choice = config::NewStringChoose("auto", {"false", "true"});
  EXPECT_TRUE(ResolveSupportIPv6(choice, true));
  EXPECT_FALSE(ResolveSupportIPv6(choice, false));
  ASSERT_TRUE(choice.Set("false").has_value());
  EXPECT_FALSE(ResolveSupportIPv6(choice, true));
  ASSERT_TRUE(choice.Set("true").has_value());
  EXPECT_TRUE(ResolveSupportIPv6(choice, false));

  // With the first argument false the text is wanted even without a path; with it true, only when
  // a path is given.
  EXPECT_TRUE(WantQueryFulltext(false, ""));
  EXPECT_FALSE(WantQueryFulltext(true, ""));
  EXPECT_TRUE(WantQueryFulltext(true, "/tmp/q.csv"));
}

TEST(DerivedSettings, DebugQueries) {
  struct Case {
    std::string in;
    std::set<uint64_t> ids;
    std::vector<std::string> warnings;
  };
  // Pieces are split at spaces only, so a comma or tab stays inside its piece. The double space
  // yields no warning. Tabs are trimmed before parsing, but the warning's brackets show the piece
  // untrimmed: [\tx\t] against "x". Numbers are decimal, up to 2^64 - 1, and a bad piece does not
  // stop the ones after it.
  const Case cases[] = {
      {"12 34", {12, 34}, {}},
      {"12  34", {12, 34}, {}},
      {"", {}, {}},
      {"12,34",
       {},
       {"debugQueries(12,34) parsing error for [12,34]: strconv.ParseUint: parsing \"12,34\": invalid "
        "syntax"}},
      {"7 \tx\t 0x10 18446744073709551615",
       {7, 18446744073709551615u},
       {"debugQueries(7 \tx\t 0x10 18446744073709551615) parsing error for [\tx\t]: strconv.ParseUint: "
        "parsing \"x\": invalid syntax",
        "debugQueries(7 \tx\t 0x10 18446744073709551615) parsing error for [0x10]: strconv.ParseUint: "
        "parsing \"0x10\": invalid syntax"}},
  };
  for (const auto& c : cases) {
    // Created before the call and anew for each case, so the lines counted belong to this input
    // alone.
    log::ScopedCapture capture(log::INFO);
    EXPECT_EQ(ParseDebugQueries(c.in), c.ids) << c.in;
    auto lines = capture.Lines();
    // Must stop the test on a mismatch, because the loop indexes warnings by line number.
    ASSERT_EQ(lines.size(), c.warnings.size()) << c.in;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("[WARN]"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(c.warnings[i]), std::string::npos) << lines[i];
    }
  }
}

TEST(DerivedSettings, RegexpErrors) {
  EXPECT_TRUE(CheckRegexp("^select .* from t$").has_value());
  EXPECT_TRUE(CheckRegexp("(?i)insert|update").has_value());
  struct Case {
    const char* pattern;
    const char* err;
  };
  // The backticks hold the offending part, not always the whole pattern: `*` for "*a", `z-a`
  // without its brackets, and nothing for a trailing backslash.
  const Case cases[] = {
      {"(", "error parsing regexp: missing closing ): `(`"},
      {"a(b", "error parsing regexp: missing closing ): `a(b`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"*a", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
  };
  for (const auto& c : cases) {
    auto r = CheckRegexp(c.pattern);
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error().msg, c.err);
  }
}

}  // namespace
}  // namespace zurid::agent

#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace zurid::agent {
namespace {

// In a child process, so the test runner keeps its own processors: a thread that runs before
// the limit is applied ends up limited as well as the main thread.
TEST(NumProcs, LimitsEveryThread) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // With a single processor the counts below would be 1 even if no limit were applied.
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor only";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Zero means the thread has not started; the main thread waits for a real id so that the limit
    // is applied while the other thread already runs.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      while (!stop) std::this_thread::yield();
    });
    while (tid == 0) std::this_thread::yield();
    // The exit status collects failures: 10 for the call itself, then 1 for the main thread, 2 for
    // the other thread and 4 for the later calls. A status of 3 means both threads kept the wrong
    // number of processors.
    int rc = ApplyNumProcs(1) ? 0 : 10;
    cpu_set_t mine, theirs;
    CPU_ZERO(&mine);
    CPU_ZERO(&theirs);
    sched_getaffinity(0, sizeof mine, &mine);
    sched_getaffinity(tid, sizeof theirs, &theirs);
    if (CPU_COUNT(&mine) != 1) rc |= 1;
    if (CPU_COUNT(&theirs) != 1) rc |= 2;
    if (!ApplyNumProcs(0) || !ApplyNumProcs(1000)) rc |= 4;  // no change, no error
    // Must precede join, which would otherwise wait forever on the spinning thread.
    stop = true;
    t.join();
    // Ends the child here, without returning into the test runner and running the remaining tests
    // a second time.
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has meaning only after a normal exit; a child killed by a signal is caught
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zurid::agent

#include <fcntl.h>

#include <chrono>
#include <cstdlib>

namespace zurid::agent {
namespace {

// An empty variable counts the same as an unset one. The variable is cleared at both ends so that
// neither the caller's environment nor this test affects the others.
TEST(Supervisor, ChildTest) {
  unsetenv("__HV_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__HV_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__HV_SUPERVISOR", "streams:0", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv("__HV_SUPERVISOR");
}

// In a child process, whose descriptors 3 and 4 are pipes the test writes into: only
// "streams:1" starts the copiers, and their lines reach the log at WARN with the stream's name.
int RunStreamsChild(const char* supervisor) {
  // Hold 3 and 4 first so that the pipes get other numbers.
  int null = open("/dev/null", O_RDONLY);
  // pipe() hands out the lowest free numbers; if it returned 3 or 4, the dup2 calls below would
  // overwrite a pipe end still in use. Codes from 19 up mark failed steps, apart from the results
  // 0 to 3.
  if (null < 0 || dup2(null, 3) < 0 || dup2(null, 4) < 0) return 19;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return 20;
  if (dup2(out[0], 3) < 0 || dup2(err[0], 4) < 0) return 21;
  // Has to be set before LogStdStreams, whose behaviour depends on it.
  setenv("__HV_SUPERVISOR", supervisor, 1);
  log::ScopedCapture capture(log::INFO);
  util::TaskGroup tasks;
  LogStdStreams(tasks);
  if (tasks.Names().empty()) return 0;  // nothing started
  if (tasks.Names() != std::vector<std::string>{"zurid-stdout", "zurid-stderr"}) return 23;
  if (write(out[1], "to stdout\n", 10) != 10 || write(err[1], "to stderr\n", 10) != 10) return 22;
  // These are the only write ends, so closing them lets the copiers reach end of file after their
  // one line.
  close(out[1]);
  close(err[1]);
  // Bounds the wait, so a lost line gives a failing status instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool both = false;
  while (!both && std::chrono::steady_clock::now() < deadline) {
    both = capture.Contains("(stdout)  to stdout") && capture.Contains("(stderr)  to stderr");
    if (!both) std::this_thread::yield();
  }
  bool warn = capture.Count("[WARN]") == 2;
  // Bit 1 says both lines arrived, bit 2 that exactly two warnings were logged; full success is 3.
  return (both ? 1 : 0) | (warn ? 2 : 0);
}

TEST(Supervisor, LogStdStreams) {
  for (auto [value, want] : {std::pair{"streams:1", 3}, std::pair{"streams:2", 0}, std::pair{"", 0}}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child's descriptors, environment and threads end with it, so each value starts from the
    // runner's unchanged state.
    if (pid == 0) _exit(RunStreamsChild(value));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), want) << value;
  }
}

}  // namespace
}  // namespace zurid::agent
