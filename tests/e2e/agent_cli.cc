// The agent binary run as a child process with a scrubbed environment: informational options,
// every rejected input (one FATAL line, exit status 1), and a start-up that passes validation.
// Runs that pass validation name a capture device that does not exist and stay in dry-run
// mode: the agent then finds no device for its bindings and shuts down at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/test_api_server.h"

namespace {

// Every test builds an argument list and an environment, passes both to RunAgent, and checks the
// returned Result, which keeps exit status, stdout and stderr apart. The fixture supplies a
// temporary directory per test for configuration files, logs and locks, so runs leave nothing for
// one another. RunAgent returns only after the child has closed its output and exited; runs meant
// to pass validation therefore append kNoCapture, or they would keep the test waiting. The last
// test also serves a local API from this process and inspects the requests the agent made.
const char* kBinary = ZURID_BINARY_DIR "/src/agent/da-zurid-eduva";

// The initial -1 survives only when the pipes can't be created. It matches no real exit status, so
// such a run fails the tests' status checks.
struct Result {
  int status = -1;
  std::string out, err;
};

// The strings in env, plus possibly one default, are the child's whole environment: execve
// replaces the inherited one, so variables set in the developer's shell can't change a result.
Result RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Once the write ends are copied onto stdout and stderr, the original descriptors are closed
    // so that they don't leak through execve into the agent.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // The vectors hold bare pointers into kBinary, args and env, which all stay alive until execve
    // copies them. Both arrays must end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(kBinary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    // Runs stay off the service's real API unless a test points the agent at its own.
    static char noFetch[] = "HV_FETCH_CONFIG=false";
    bool fetchSet = false;
    // rfind with position 0 is a prefix test. "HV_FETCH_CONFIG=true" matches at 0 and suppresses
    // the default, so the variable isn't passed twice with different values.
    for (const auto& e : env) fetchSet |= e.rfind("HV_FETCH_CONFIG=", 0) == 0;
    if (!fetchSet) envp.push_back(noFetch);
    envp.push_back(nullptr);
    execve(kBinary, argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or print a second time. No test expects status
    // 127, so a missing binary shows up as a failure.
    _exit(127);
  }
  // The parent has to drop its own write ends: while they are open, read never reports end of file
  // and the loop below would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  Result r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&r.out, &r.err};
  int open = 2;
  // Both pipes are drained together. Reading one to its end first could deadlock, with the child
  // blocked on the other pipe once that is full.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, so hang-up and error also lead to a read,
      // which then returns 0 or fails and retires the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the finished pipe stays in the array
        // without waking the loop again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal maps to 128 plus the signal number, as in a shell: signal 11 gives 139. A
  // crash thus can't pass for the agent's own exit status 1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Ends a run right after start-up, with nothing sent anywhere.
const std::vector<std::string> kNoCapture = {"-dry-run", "-capture-device=nodev0"};

// The first list is taken by value and extended, so the caller's list is unchanged and the options
// of b come last.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Counts newline characters, so an unterminated last line is not included: "a\nb" gives 1. A
// result of 1 for the agent's output therefore also shows that its line was ended.
size_t CountLines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class AgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the directories apart when several test processes run
    // at the same time.
    dir_ = std::filesystem::temp_directory_path() /
           ("agent_cli." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(AgentCli, VersionBeforeEnvironmentAndFiles) {
  // Both of these would be fatal if they were read.
  auto r = RunAgent({"--version"}, {"HV_CONFIG_FILE=/nonexistent/x.conf", "HV_LOG_TYPE=bogus"});
  EXPECT_EQ(r.status, 0);
  // The version is compared literally. The manifest and start-up tests repeat the same number, so
  // a version change has to touch all of them.
  EXPECT_EQ(r.out, "da-zurid-eduva version 1.6.706\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AgentCli, HelpShowsEnvironmentAndFileValues) {
  std::ofstream(path("a.conf")) << R"({"max-conn": 100, "dump-file": "x.pcap"})";
  auto r = RunAgent({"-help"}, {"HV_HOST_ID=42", "HV_CONFIG_FILE=" + path("a.conf")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("da-zurid-eduva is Halvane's PostgreSQL query capture agent.\n", 0), 0u);
  // One value comes from the environment and the other from the file, which shows that help prints
  // the settings in effect after both sources were read.
  EXPECT_NE(r.out.find("  -host-id                     \"42\"\n"), std::string::npos);
  EXPECT_NE(r.out.find("  -max-conn                    \"100\"\n"), std::string::npos);
  EXPECT_EQ(r.out.find("dump-file"), std::string::npos) << "hidden options stay out of --help";

  auto secret = RunAgent({"--help-secret"}, {"HV_CONFIG_FILE=" + path("a.conf")});
  EXPECT_EQ(secret.status, 0);
  EXPECT_NE(secret.out.find("  -dump-file                   \"x.pcap\"\n"), std::string::npos);
  EXPECT_NE(secret.out.find("  -h=\"false\""), std::string::npos);
}

TEST_F(AgentCli, LicenseAndBuildManifest) {
  auto lic = RunAgent({"--license"});
  EXPECT_EQ(lic.status, 0);
  EXPECT_NE(lic.out.find("Apache License, Version 2.0"), std::string::npos);
  EXPECT_EQ(lic.out.back(), '\n');
  auto man = RunAgent({"-build-version"});
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(CountLines(man.out), 1u);
  EXPECT_NE(man.out.find("1.6.706"), std::string::npos);
  EXPECT_NE(man.out.find("source revision"), std::string::npos);
}

TEST_F(AgentCli, RejectedInputIsOneFatalLine) {
  std::ofstream(path("bad.conf")) << "{\"log-level\": ";
  // 8388608 is a valid integer, yet the case using this file expects it to be rejected as
  // "8.388608e+06": the JSON number reaches the integer parser in floating-point notation.
  std::ofstream(path("buflen.conf")) << R"({"capture-buflen": 8388608})";
  // The required options with acceptable values. Cases built through with() get past the checks
  // for missing options, so the one extra option is what stops the run.
  const std::vector<std::string> ok{"-api-token=t", "-host-id=3", "-log-type=stderr",
                                    "-binding=127.0.0.1:5432"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = ok;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;  // the text after "[FATAL] pid[N] "
  };
  // The cases for required options also fix the order of the checks: each supplies what the
  // earlier ones asked for, going from api-token through host-id and log-type to binding.
  const Case cases[] = {
      {{"-nope"}, {}, "flag provided but not defined: -nope"},
      {{"-host-id=abc"},
       {},
       "invalid value \"abc\" for flag -host-id: strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {{"-support-ipv6=yes"}, {}, "invalid value \"yes\" for flag -support-ipv6: value not allowed"},
      {{"-log-level"}, {}, "flag needs an argument: -log-level"},
      {{"-config-file=/nonexistent/x.conf"}, {}, "open /nonexistent/x.conf: no such file or directory"},
      {{}, {"HV_CONFIG_FILE=/nonexistent/y.conf"}, "open /nonexistent/y.conf: no such file or directory"},
      {{"-config-file=" + path("bad.conf")}, {}, "parse error"},
      {{"-config-file=" + path("buflen.conf")},
       {},
       "invalid value \"8.388608e+06\" for flag -capture-buflen in configuration file " +
           path("buflen.conf") + ": strconv.ParseInt: parsing \"8.388608e+06\": invalid syntax"},
      {{"-config-file=" + dir_.string()}, {}, "read " + dir_.string() + ": is a directory"},
      {{},
       {"HV_LOG_LEVEL=abc"},
       "invalid value \"abc\" for flag -log-level from environment variable HV_LOG_LEVEL: strconv.ParseInt: "
       "parsing \"abc\": invalid syntax"},
      {with({"-max-conn=0"}), {}, "invalid value \"0\" for flag -max-conn: must be between 1 and 2147483647"},
      {with({"-max-query-slots=0"}),
       {},
       "invalid value \"0\" for flag -max-query-slots: must be between 1 and 2147483647"},
      {{"--fetch-config", "maybe", "-api-token=t"},
       {},
       "unexpected argument \"maybe\": options are written -name=value, -name value or --name value"},
      {{"-log-type=stderr"}, {}, "api-token flag required."},
      {{"-api-token=t", "-log-type=stderr"}, {}, "host-id flag required."},
      {{"-api-token=t", "-host-id=3", "-log-type=FILE"}, {}, "illegal value for --log-type:FILE"},
      {{"-api-token=t", "-host-id=3", "-log-type=stderr"}, {}, "binding flag required."},
      {{"-api-token=t", "-host-id=3", "-log-dir=" + path("no/such/dir"), "-binding=127.0.0.1:5432"},
       {},
       "open " + path("no/such/dir") + "/da-zurid-eduva_3.log"},
      {with({"-tag-delimiters=x"}),
       {},
       "invalid value \"x\" for flag -tag-delimiters: must be exactly two characters"},
      {with({"-capture-mode=bogus"}), {}, "Unknown capture mode"},
      {with({"-query-audit-pattern=("}),
       {},
       "Invalid audit pattern: error parsing regexp: missing closing ): `(`"},
      {with({"-query-whitelist-pattern=[a"}),
       {},
       "Invalid whitelist pattern: error parsing regexp: missing closing ]: `[a`"},
      {with({"-query-blacklist-pattern=*"}),
       {},
       "Invalid blacklist pattern: error parsing regexp: missing argument to repetition operator: `*`"},
      {with({"-query-blacklist-pattern=(a)\\1"}),
       {},
       "Invalid blacklist pattern: error parsing regexp: invalid escape sequence: `\\1`"},
      {with({"-max-sample-slots=50000"}), {}, "max-sample-slots: NewSketch unsupported size"},
  };
  for (const auto& c : cases) {
    auto r = RunAgent(c.args, c.env);
    // The label for failure messages. A case with no arguments must have at least one environment
    // entry, since env[0] is read then.
    const std::string what = c.args.empty() ? c.env[0] : c.args.back();
    EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(CountLines(r.err), 1u) << what << "\n" << r.err;
    auto at = r.err.find("[FATAL] pid[");
    ASSERT_NE(at, std::string::npos) << what << "\n" << r.err;
    // Adding 8 steps over "[FATAL] ", so the search finds the "] " that closes the pid rather than
    // the one after FATAL. From "[FATAL] pid[123] binding flag required." the text starts at
    // "binding".
    auto text = r.err.substr(r.err.find("] ", at + 8) + 2);
    EXPECT_NE(text.find(c.line), std::string::npos) << what << "\n" << r.err;
    // Parser errors and failures to open a file are matched by substring only, because the table
    // doesn't spell out the full message for each of them. All other texts must match to the last
    // character.
    if (c.line.find("parse error") == std::string::npos && c.line.rfind("open ", 0) != 0) {
      EXPECT_EQ(text, c.line + "\n") << what;
    }
  }
}

TEST_F(AgentCli, ValidStartUpLogsToFileAndExitsCleanly) {
  // Default log type: the rotating file in log-dir; "--name value" for a bool leaves the later
  // options in force; the missing default configuration files are no error.
  auto r = RunAgent(Plus({"--fetch-config", "false", "-api-token=t", "-host-id=42",
                          "-log-dir=" + dir_.string(), "-binding=127.0.0.1:5432",
                          "-lock-dir=" + dir_.string(), "-capture-mode=ASYNC", "-debug-queries=12,34"},
                         kNoCapture),
                    {"hv_log_level=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The name contains the host id passed above. RunAgent has already waited for the agent, so the
  // log is complete when it is read.
  std::ifstream in(path("da-zurid-eduva_42.log"));
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("[WARN] pid["), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("debugQueries(12,34) parsing error for [12,34]"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("[INFO] pid["), std::string::npos);
  // The options give neither maxConn nor maxDigestSlots, so this line also pins their defaults.
  // The mode passed as ASYNC is logged in lower case.
  EXPECT_NE(
      log.str().find("] da-zurid-eduva version 1.6.706 (async/1) on host 42 starting, binding to "
                     "127.0.0.1:5432 (IPv6 auto->disabled) maxConn=8000 maxDigestSlots=5000, sending to "
                     "127.0.0.1:8032 and https://api.halvane.com/api\n"),
      std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("] Capture devices (1) can be: [nodev0]\n"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("] No capture device matched binding=127.0.0.1:5432\n"), std::string::npos);
  EXPECT_NE(log.str().find("] da-zurid-eduva version 1.6.706 exiting main\n"), std::string::npos);
}

TEST_F(AgentCli, ConfigurationFileValuesLoseToCommandLineAndEnvironment) {
  // The command line overrides log-type and api-token, and the environment overrides host-id. Only
  // binding is left to the file, so seeing port 1 in the output proves that the file was read.
  std::ofstream(path("a.conf"))
      << R"({"log-type": "bogus", "api-token": "", "host-id": 0, "binding": "127.0.0.1:1"})";
  auto r = RunAgent(
      {"-config-file=" + path("a.conf"), "-log-type=stderr", "-api-token=t"},
      {"HV_HOST_ID=9", "HV_LOCK_DIR=" + dir_.string(), "HV_DRY_RUN=true", "HV_CAPTURE_DEVICE=nodev0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("No capture device matched binding=127.0.0.1:1\n"), std::string::npos) << r.err;
}

TEST_F(AgentCli, SecondInstanceForTheSameHostIsRefused) {
  // The lock of host 7 is held (by this test process); a supervisor's child does not lock.
  int fd = ::open(path("da-zurid-eduva_7").c_str(), O_CREAT | O_RDWR, 0400);
  ASSERT_GE(fd, 0);
  // flock ties the lock to this open of the file. The agent opens the file itself, so its attempt
  // conflicts even though it also inherits this descriptor.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::vector<std::string> args = Plus({"-api-token=t", "-host-id=7", "-log-type=stderr",
                                              "-binding=127.0.0.1:5432", "-lock-dir=" + dir_.string()},
                                             kNoCapture);
  auto r = RunAgent(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("another instance appears to be running"), std::string::npos) << r.err;

  // The same arguments now succeed while the lock is still held; the variable is the only
  // difference.
  auto child = RunAgent(args, {"__HV_SUPERVISOR=1"});
  EXPECT_EQ(child.status, 0) << child.err;
  ::close(fd);

  // The lock ends when the last copy of the descriptor is closed. Copies inherited by the earlier
  // runs went away with those processes, which RunAgent had waited for.
  auto next = RunAgent(args);  // the file left behind does not block the next start
  EXPECT_EQ(next.status, 0) << next.err;
}

TEST_F(AgentCli, ConfigurationFetchUsesTheApiAndKeepsTheTokenSecret) {
  const std::string token = "tok-5d1e77a0-never-logged";
  zurid::testing::TestApiServer api;
  // The error reply carries a well-formed setting on purpose: max-conn 77 must be ignored because
  // the status is 500, which the reported configuration below confirms.
  api.SetHandler([](const auto&) { return zurid::testing::Reply{500, R"({"max-conn":"77"})"}; });
  // Setting HV_FETCH_CONFIG here keeps RunAgent from adding its "false" default. The CA file lets
  // the agent verify the test server's certificate.
  const std::vector<std::string> env = {"HV_FETCH_CONFIG=true",
                                        "SSL_CERT_FILE=" + zurid::testing::GetTestPKI().caFile,
                                        "HV_LOCK_DIR=" + dir_.string()};
  auto r = RunAgent(Plus({"-api-token=" + token, "-host-id=42", "-log-type=stderr", "-binding=127.0.0.1:5432",
                          "-api-uri=" + api.BaseURI(), "-log-level=6"},
                         kNoCapture),
                    env);
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = api.Requests();
  // An ASSERT, because the lines below index reqs[0] and must not run on an empty list.
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/42/agents/da-zurid-eduva/config");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer " + token);
  EXPECT_NE(r.err.find("[WARN] pid["), std::string::npos);
  EXPECT_NE(r.err.find("failed to get config from the API: HTTP Status Code: 500 Internal Server Error"),
            std::string::npos)
      << r.err;
  // Dry run still reports the configuration, with the credentials masked.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/api/v2/hosts/42/agents/da-zurid-eduva/config/current");
  // The mask has one asterisk per character of the token, 25 here.
  EXPECT_NE(reqs[1].body.find("\"api-token\":\"" + std::string(token.size(), '*') + "\""), std::string::npos)
      << reqs[1].body;
  // Still the default 8000, not the 77 from the failed reply.
  EXPECT_NE(reqs[1].body.find("\"max-conn\":\"8000\""), std::string::npos) << reqs[1].body;
  EXPECT_NE(r.err.find("can't report config to API: HTTP Status Code: 500"), std::string::npos) << r.err;

  // An unreachable API costs one WARN line; a bad proxy is fatal. The token shows nowhere.
  auto dead =
      RunAgent(Plus({"-api-token=" + token, "-host-id=42", "-log-type=stderr", "-binding=127.0.0.1:5432",
                     "-api-uri=https://127.0.0.1:" + std::to_string(zurid::testing::FreePort()) + "/api"},
                    kNoCapture),
               env);
  EXPECT_EQ(dead.status, 0) << dead.err;
  // The match stops before the port, which FreePort picks anew for each run.
  EXPECT_NE(dead.err.find("failed to get config from the API: Get \"https://127.0.0.1:"), std::string::npos)
      << dead.err;
  // Neither a binding nor kNoCapture is given: the run is expected to end at the proxy check,
  // before either would matter.
  auto proxy =
      RunAgent({"-api-token=" + token, "-host-id=42", "-log-type=stderr", "-proxy-uri=ftp://x:1"}, env);
  EXPECT_EQ(proxy.status, 1);
  EXPECT_NE(proxy.err.find("[FATAL] pid["), std::string::npos);
  EXPECT_NE(proxy.err.find("bad proxy: unknown scheme ftp\n"), std::string::npos) << proxy.err;

  // Help prints option values, so it is one more place where the token could appear.
  auto help = RunAgent({"-api-token=" + token, "-help"});
  // Covers the output of successful, failing and help runs alike. The stdout of the dead and proxy
  // runs is not examined.
  for (const auto* out : {&r.err, &r.out, &dead.err, &proxy.err, &help.out, &help.err}) {
    EXPECT_EQ(out->find(token), std::string::npos) << *out;
  }
}

}  // namespace
