/*
 * Drives the logging calls and compares the exact text that comes out, then checks level handling,
 * capture, concurrent writing, process exit and the choice of sink. Level, sink, clock and pid
 * belong to the whole process, so a test that changes one has to put it back before the next test
 * runs. ScopedCapture does this for sink and level: it swaps itself in, collects lines and
 * restores both when its scope ends. Tests that need real bytes install an FdSink on a pipe or
 * temporary file and hand the previous sink back before closing it.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace zurid::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2015-11-13 12:13:30 UTC
constexpr int64_t kFixedSecs = 1447416810;

util::Time fixedTime() { return util::Time(std::chrono::seconds(kFixedSecs)); }

// Pins the time zone, the clock and the pid, so whole lines can be compared.
class LogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
    // means TZ was not set at all, which TearDown must tell apart from a TZ set to an empty
    // string.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library caches the zone, so a changed TZ counts for certain only after tzset.
    tzset();
    GetOutput().SetClock(fixedTime);
    SetPid(2040);
  }
  void TearDown() override {
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    GetOutput().SetClock(nullptr);
    SetPid(0);
    SetLevel(INFO);
  }
  std::optional<std::string> savedTz_;
};

TEST_F(LogFormat, LevelsPidAndFiltering) {
  struct Case {
    int current;
    int call;
    std::vector<std::string> want;
  };
  // A call is written when its level is at or below the current one, so even DISABLED at DISABLED
  // passes. The pid depends on the current level, not on the call's: a WARN call has it at INFO
  // but loses it at WARN.
  const Case cases[] = {
      {INFO, WARN, {"2015/11/13 12:13:30 [WARN] pid[2040] msg 7"}},
      {INFO, INFO, {"2015/11/13 12:13:30 [INFO] pid[2040] msg 7"}},
      {INFO, VERBOSE, {}},
      {VERBOSE, VERBOSE, {"2015/11/13 12:13:30 [VERBOSE] pid[2040] msg 7"}},
      {DEBUG, DEBUG, {"2015/11/13 12:13:30 [DEBUG] pid[2040] msg 7"}},
      {WARN, WARN, {"2015/11/13 12:13:30 [WARN] msg 7"}},
      {WARN, INFO, {}},
      {ERROR, ERROR, {"2015/11/13 12:13:30 [ERROR] msg 7"}},
      {FATAL, ERROR, {}},
      {DISABLED, FATAL, {}},
      {DISABLED, DISABLED, {"2015/11/13 12:13:30 [DISABLED] msg 7"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row sets that row's level and starts without lines from the row
    // before.
    ScopedCapture cap(c.current);
    Writef(c.call, "msg {}", 7);
    EXPECT_EQ(cap.Lines(), c.want) << "current " << c.current << " call " << c.call;
  }
}

TEST_F(LogFormat, NamedCallsUseTheirLevels) {
  // DEBUG lets through each level used here, so a missing line means a wrong level in the call,
  // not filtering.
  ScopedCapture cap(DEBUG);
  Debugf("d{}", 1);
  Printf("p{}", 2);
  Warnf("w{}", 3);
  Debug("d");
  Print("p");
  Warn("w");
  Write(VERBOSE, "v");
  EXPECT_THAT(cap.Lines(), ElementsAre(HasSubstr("[DEBUG] pid[2040] d1"), HasSubstr("[INFO] pid[2040] p2"),
                                       HasSubstr("[WARN] pid[2040] w3"), HasSubstr("[DEBUG] pid[2040] d"),
                                       HasSubstr("[INFO] pid[2040] p"), HasSubstr("[WARN] pid[2040] w"),
                                       HasSubstr("[VERBOSE] pid[2040] v")));
}

TEST_F(LogFormat, PlainAndLnOperandJoining) {
  ScopedCapture cap(INFO);
  std::string s = "str";
  std::string_view sv = "sv";
  // A space only between two operands that are both not strings.
  Print("a", 1, 2, "b", 3.5, true, s, sv, 'c', util::Error("oops"), 4);
  // Println puts a space between operands whatever their types, so the same values give "a 1 2 b"
  // here and "a1 2b" with Print.
  Println("a", 1, 2, "b", 3.5, true, s, sv);
  Print(1, 2);
  Print("x", "y");
  Println("solo");
  // A null C string must print as <nil> instead of being read.
  const char* nul = nullptr;
  Print("p=", nul);
  // A char and an Error count as non-strings. Hence "svc oops 4": no space after the string sv,
  // but one between 'c' and the error and one between the error and 4.
  EXPECT_THAT(cap.Lines(), ElementsAre("2015/11/13 12:13:30 [INFO] pid[2040] a1 2b3.5 truestrsvc oops 4",
                                       "2015/11/13 12:13:30 [INFO] pid[2040] a 1 2 b 3.5 true str sv",
                                       "2015/11/13 12:13:30 [INFO] pid[2040] 1 2",
                                       "2015/11/13 12:13:30 [INFO] pid[2040] xy",
                                       "2015/11/13 12:13:30 [INFO] pid[2040] solo",
                                       "2015/11/13 12:13:30 [INFO] pid[2040] p=<nil>"));
}

TEST_F(LogFormat, OneNewlinePerLineWrittenInOneWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The lines are written before anything reads the pipe. That works because they are few and fit
  // in its buffer; much more output would block the writer.
  auto prev = GetOutput().SetSink(FdSink(fds[1]));
  Printf("ends with newline\n");
  Println("ln", "form");
  Print("plain");
  // WriteLine adds the date but neither level nor pid.
  GetOutput().WriteLine("raw line");
  GetOutput().SetSink(prev);
  // The read loop ends only when the write end is closed; with it open, read would wait forever
  // after the last line.
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got,
            "2015/11/13 12:13:30 [INFO] pid[2040] ends with newline\n"
            "2015/11/13 12:13:30 [INFO] pid[2040] ln form\n"
            "2015/11/13 12:13:30 [INFO] pid[2040] plain\n"
            "2015/11/13 12:13:30 raw line\n");
}

TEST_F(LogFormat, DatePrefixIsLocalTime) {
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  ScopedCapture cap(INFO);
  // 12:13:30 plus 11 hours is 23:13:30 UTC, and two more for the zone give 01:13:30 on the next
  // day, so the date must change as well. The 999 ms are cut off, not rounded up to 31 seconds.
  GetOutput().SetClock([] { return fixedTime() + std::chrono::hours(11) + std::chrono::milliseconds(999); });
  Print("late");
  EXPECT_THAT(cap.Lines(), ElementsAre("2015/11/14 01:13:30 [INFO] pid[2040] late"));
}

TEST_F(LogFormat, SourceLevelAddsFileAndLineAndReportsDebug) {
  // SOURCE is stored as DEBUG plus a separate flag for the file and line prefix. CurrentLevel
  // therefore reports DEBUG, and SOURCE itself lies above it and is not enabled.
  ScopedCapture cap(SOURCE);
  EXPECT_EQ(CurrentLevel(), DEBUG);
  EXPECT_TRUE(Enabled(DEBUG));
  EXPECT_FALSE(Enabled(SOURCE));
  // The three calls must stay on consecutive lines directly below this one, since the expected
  // text uses line, line + 1 and line + 2. Even a comment between them breaks the test.
  int line = __LINE__ + 1;
  Debugf("x={}", 1);
  Debug("plain ", 2);
  Warnln("ln");
  EXPECT_THAT(
      cap.Lines(),
      ElementsAre(fmt::format("2015/11/13 12:13:30 log_test.cc:{}: [DEBUG] pid[2040] x=1", line),
                  fmt::format("2015/11/13 12:13:30 log_test.cc:{}: [DEBUG] pid[2040] plain 2", line + 1),
                  fmt::format("2015/11/13 12:13:30 log_test.cc:{}: [WARN] pid[2040] ln", line + 2)));
  cap.Clear();
  // Setting plain DEBUG must also clear the source flag left by SOURCE.
  SetLevel(DEBUG);
  Debug("no source");
  EXPECT_THAT(cap.Lines(), ElementsAre("2015/11/13 12:13:30 [DEBUG] pid[2040] no source"));
}

TEST_F(LogFormat, LostLinesAreCountedAndReportedWhenTheyCanBe) {
  // A sink that fails until full is cleared. It keeps only the body, so the expected lines have no
  // date.
  struct Flaky final : Sink {
    bool full = true;
    std::vector<std::string> lines;
    util::Result<void> Write(const LogLine& l) override {
      if (full) return util::Fail("write x.log: No space left on device");
      lines.emplace_back(l.body);
      return {};
    }
  };
  // A writer of its own keeps the failures and their count out of the global output.
  LineWriter w;
  auto sink = std::make_shared<Flaky>();
  w.SetSink(sink);
  util::Time now = fixedTime();
  // The clock reads now by reference, so adding to now moves the writer's time.
  w.SetClock([&] { return now; });
  for (int i = 0; i < 5; ++i) w.WriteLevelLine(INFO, "[INFO] pid[2040] lost\n", SourceLoc::current());
  now += std::chrono::minutes(2);
  w.WriteLevelLine(INFO, "[INFO] pid[2040] lost too\n", SourceLoc::current());  // the count is tried, in vain
  sink->full = false;
  w.WriteLevelLine(INFO, "[INFO] pid[2040] back\n", SourceLoc::current());
  w.WriteLevelLine(INFO, "[INFO] pid[2040] again\n", SourceLoc::current());
  // Five lines lost in the loop and one after the jump make 6; the failed attempt to report the
  // count is not itself counted. The report follows the first line that gets through, and "again"
  // shows that it is not repeated.
  EXPECT_THAT(sink->lines,
              ElementsAre("[INFO] pid[2040] back\n",
                          "[WARN] pid[2040] log: 6 lines could not be written: write x.log: No space "
                          "left on device\n",
                          "[INFO] pid[2040] again\n"));
}

TEST(LogLevel, SetLevelClamps) {
  // Levels are clamped to 0 through 6, while an input of 7 or more also turns on the source
  // prefix: 6 and 7 both report 6 and differ only in that flag.
  const std::pair<int, int> cases[] = {{-5, 0}, {0, 0}, {3, 3}, {6, 6}, {7, 6}, {8, 6}, {1000, 6}};
  for (auto [in, want] : cases) {
    SetLevel(in);
    EXPECT_EQ(CurrentLevel(), want) << in;
    EXPECT_EQ(GetOutput().SourcePrefix(), in >= 7) << in;
  }
  SetLevel(INFO);
  EXPECT_FALSE(GetOutput().SourcePrefix());
}

TEST(LogLevel, Names) {
  EXPECT_EQ(LevelName(DISABLED), "DISABLED");
  EXPECT_EQ(LevelName(VERBOSE), "VERBOSE");
  EXPECT_EQ(LevelName(SOURCE), "SOURCE");
}

// A type whose formatting is observable: disabled calls must not format their operands.
struct Counted {
  // A pointer, so the formatter can count through the const reference it receives and the total
  // outlives the temporary operand.
  int* n;
};
}  // namespace
}  // namespace zurid::log

// The specialization has to stand outside zurid::log and before the first call that formats a
// Counted, which is why the namespaces are closed above and reopened below.
template <>
struct fmt::formatter<zurid::log::Counted> : fmt::formatter<int> {
  auto format(const zurid::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.n;
    return fmt::formatter<int>::format(*c.n, ctx);
  }
};

namespace zurid::log {
namespace {

TEST(LogLevel, DisabledCallsDoNotFormat) {
  int n = 0;
  ScopedCapture cap(INFO);
  Debugf("{}", Counted{&n});
  Debug(Counted{&n});
  Writeln(VERBOSE, Counted{&n});
  EXPECT_EQ(n, 0);
  Printf("{}", Counted{&n});
  // Exactly 1 also shows that an enabled call formats its operand once, not a second time to
  // measure or retry.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(cap.Lines().size(), 1u);
}

TEST(LogLevel, RuntimeFormatStringErrorKeepsTheText) {
  ScopedCapture cap(INFO);
  std::string f = "bad {} {}";
  // fmt::runtime skips the compile-time check, so two placeholders with one argument fail only
  // when formatted. The call must then log the raw text with the reason, not throw.
  Printf(fmt::runtime(f), 1);
  EXPECT_TRUE(cap.Contains("bad {} {} (bad format:"));
}

TEST(LogCapture, RestoresSinkAndLevel) {
  SetLevel(WARN);
  {
    // Without an argument the capture leaves the level as it is, so WARN still holds here.
    ScopedCapture outer;
    {
      ScopedCapture inner(SOURCE);
      Debug("inner");
      EXPECT_EQ(inner.Count("inner"), 1u);
    }
    // The end of inner must bring back the level, the source flag and the outer capture as sink.
    EXPECT_EQ(CurrentLevel(), WARN);
    EXPECT_FALSE(GetOutput().SourcePrefix());
    Warn("outer");
    EXPECT_FALSE(outer.Contains("inner"));
    EXPECT_TRUE(outer.Contains("outer"));
  }
  SetLevel(INFO);
}

// Many threads logging at once: every line arrives whole, none is lost or torn.
TEST(LogConcurrency, LinesNeverInterleave) {
  // mkstemp writes the chosen name into this array, so it cannot be a string literal.
  char path[] = "/tmp/zurid-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto prev = GetOutput().SetSink(FdSink(fd));
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string pad(300, 'x');
  {
    // The vector's scope ends before the sink is put back: destroying the jthreads joins them, so
    // no thread still writes to fd or reads pad after that.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t, &pad] {
        for (int i = 0; i < kLines; ++i) {
          if (i % 2) {
            Printf("t{} i{} {} end", t, i, pad);
          } else {
            // Gives the same text as the Printf branch, because no two neighbouring operands are
            // both non-strings. One check below then covers both paths.
            Print("t", t, " i", i, " ", pad, " end");
          }
        }
      });
    }
  }
  GetOutput().SetSink(prev);
  close(fd);
  std::ifstream in(path);
  std::string line;
  std::vector<int> perThread(kThreads);
  int total = 0;
  while (std::getline(in, line)) {
    ++total;
    int t = -1, i = -1;
    // Finds the bracket that closes the prefix, so the check does not depend on the real pid.
    auto at = line.find("] t");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "] t%d i%d", &t, &i), 2) << line;
    ASSERT_TRUE(line.ends_with(pad + " end")) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(perThread[t], i) << line;  // each thread's lines in its own order
    perThread[t] = i + 1;
  }
  unlink(path);
  EXPECT_EQ(total, kThreads * kLines);
}

// ---- Fatal calls ------------------------------------------------------------------------------

// Re-executed children: safe even when other tests left threads running.
class LogFatal : public LogFormat {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Must still run, as this override replaces it: a re-executed child goes through SetUp again
    // and needs the same clock, zone and pid.
    LogFormat::SetUp();
  }
};

TEST_F(LogFatal, WritesLineAndExitsOne) {
  // The call ends the process, so it runs in a child. The pattern is matched against the child's
  // stderr, hence no capture here and escaped brackets.
  EXPECT_EXIT(Fatalf("bad option {}", "-x"), ::testing::ExitedWithCode(1),
              "2015/11/13 12:13:30 \\[FATAL\\] pid\\[2040\\] bad option -x\n");
  EXPECT_EXIT(Fatal("plain ", 1), ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[2040\\] plain 1\n");
  EXPECT_EXIT(Fatalln("ln", 2), ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[2040\\] ln 2\n");
}

TEST_F(LogFatal, AtWarnHasNoPid) {
  SetLevel(WARN);
  // The anchors make the line the whole of stderr, so extra output fails the test too.
  EXPECT_EXIT(Fatalf("no pid"), ::testing::ExitedWithCode(1), "^2015/11/13 12:13:30 \\[FATAL\\] no pid\n$");
}

TEST_F(LogFatal, DisabledWritesNothingAndStillExitsOne) {
  SetLevel(DISABLED);
  // The level hides the message but must not cancel the exit.
  EXPECT_EXIT(Fatalf("hidden {}", 1), ::testing::ExitedWithCode(1), ::testing::IsEmpty());
  EXPECT_EXIT(Fatal("hidden"), ::testing::ExitedWithCode(1), ::testing::IsEmpty());
}

// ---- Log file and system log as sinks --------------------------------------------------------

TEST_F(LogFormat, UseLogfileSwitchesSinkAndFailureLeavesItUnchanged) {
  char dir[] = "/tmp/zurid-logdir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/agent.log";
  {
    ScopedCapture cap(INFO);  // restores the sink UseLogfile replaces
    // Opening fails because the parent directory does not exist. The capture must stay installed,
    // as "still captured" then proves.
    auto bad = UseLogfile(std::string(dir) + "/missing/agent.log");
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().msg, HasSubstr("missing/agent.log"));
    Print("still captured");
    EXPECT_TRUE(cap.Contains("still captured"));

    ASSERT_TRUE(UseLogfile(path, Options{.MaxSize = 0, .MaxBackups = 0}).has_value());
    Printf("to file {}", 1);
    EXPECT_FALSE(cap.Contains("to file"));
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "2015/11/13 12:13:30 [INFO] pid[2040] to file 1\n");
  unlink(path.c_str());
  rmdir(dir);
}

TEST(LogSyslog, FailsCleanlyWithoutSystemLogger) {
  struct stat st {};
  // Where /dev/log exists the call could succeed, so the failure can be tested only without it.
  if (stat("/dev/log", &st) == 0) GTEST_SKIP() << "a system logger is present";
  ScopedCapture cap(INFO);
  auto r = UseSyslog("da-zurid-eduva");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().msg, HasSubstr("/dev/log"));
  Print("after");
  EXPECT_TRUE(cap.Contains("after"));
}

}  // namespace
}  // namespace zurid::log
