#include "sys/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace zurid::sys {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::MatchesRegex;

// 2026-12-15 02:00:00 UTC
const util::Time kStart{seconds(1797300000)};

class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    env_.now = [this] { return clock_; };
    env_.errorOutput = [this](std::string_view s) { errors_.emplace_back(s); };
    env_.exit = [this](int code) { exitCodes_.push_back(code); };
    env_.sleep = [this](util::Duration d) { sleeps_.push_back(d); };
  }

  // A task that advances the clock by `gap` and fails, until it has failed `failures` times
  // (or forever when negative); counts its runs.
  std::function<void()> failingTask(util::Duration gap, int failures) {
    return [this, gap, failures] {
      runs_++;
      if (failures >= 0 && runs_ > failures) return;
      clock_ += gap;
      if (!exitCodes_.empty()) ADD_FAILURE() << "task restarted after the runner gave up";
      throw std::runtime_error("boom");
    };
  }

  util::Time clock_ = kStart;
  int runs_ = 0;
  RunEnv env_;
  std::vector<std::string> errors_;
  std::vector<int> exitCodes_;
  std::vector<util::Duration> sleeps_;
};

TEST_F(RunTest, NormalReturnEndsWithFailureCount) {
  EXPECT_EQ(sys::Run(failingTask(milliseconds(100), 3), std::nullopt, env_), 3);
  EXPECT_EQ(runs_, 4);
  EXPECT_TRUE(exitCodes_.empty());
  EXPECT_TRUE(errors_.empty()) << "no stack without PrintStack";

  runs_ = 0;
  EXPECT_EQ(sys::Run(failingTask(milliseconds(100), 0), std::nullopt, env_), 0);
  EXPECT_EQ(runs_, 1);
}

// The average reads 0 until it has more than ten values, and the failure that first lifts it
// above the limit only starts the time-out: the twelfth failure is the first that can end it.
TEST_F(RunTest, TwelveFailuresAreNeededToGiveUp) {
  // Failures 1 s apart at a limit of 0.5/s with a one-second time-out: every failure from
  // the eleventh on is above the limit and at least the time-out after the first one above it.
  RunOptions opts{.RateLimit = 0.5, .Timeout = seconds(1)};

  EXPECT_EQ(sys::Run(failingTask(seconds(1), 11), opts, env_), 11);
  EXPECT_TRUE(exitCodes_.empty());

  runs_ = 0;
  EXPECT_EQ(sys::Run(failingTask(seconds(1), -1), opts, env_), 12);
  EXPECT_EQ(exitCodes_, std::vector<int>{2});
}

TEST_F(RunTest, QuickFailuresAtTheSameInstantNeverGiveUp) {
  // No time passes between failures: no rate can be computed, nothing accumulates.
  EXPECT_EQ(sys::Run(failingTask(util::Duration::zero(), 1000), RunOptions{}, env_), 1000);
  EXPECT_TRUE(exitCodes_.empty());
}

TEST_F(RunTest, FailingEvery100msGivesUpAfterTheTimeout) {
  // The agent's own options: 1/s for 5 s. The eleventh failure (t = 1.1 s) lifts the
  // average to 10/s; the runner holds on until a failure comes 5 s after that one.
  RunOptions opts{.RateLimit = 1, .Timeout = seconds(5), .PrintStack = false};
  EXPECT_EQ(sys::Run(failingTask(milliseconds(100), -1), opts, env_), 61);
  EXPECT_EQ(exitCodes_, std::vector<int>{2});
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "giving up after 61 errors at 10.00/sec since 2026-12-15 02:00:01.1 +0000 UTC\n");
}

TEST_F(RunTest, FailingOnceAMinuteIsRestartedForever) {
  RunOptions opts{.RateLimit = 1, .Timeout = seconds(5)};
  EXPECT_EQ(sys::Run(failingTask(seconds(60), 5000), opts, env_), 5000);
  EXPECT_TRUE(exitCodes_.empty());
}

TEST_F(RunTest, DroppingBelowTheLimitRestartsTheTimeout) {
  // Limit 5/s, time-out 5 s (decay 1/3). Eleven failures 100 ms apart open a window at
  // t = 1.1 s (average 10/s); two failures 2 s apart pull the average to about 4.7/s, below the
  // limit, before the window expires; fast failures from t = 5.2 s open a fresh window.
  RunOptions opts{.RateLimit = 5, .Timeout = seconds(5)};
  int n = 0;
  auto task = [&] {
    n++;
    clock_ += (n == 12 || n == 13) ? seconds(2) : milliseconds(100);
    throw std::runtime_error("boom");
  };
  // The old window would have ended at failure 23 (t = 6.1 s); the fresh one ends at the
  // first failure at or after t = 10.2 s.
  EXPECT_EQ(sys::Run(task, opts, env_), 64);
  EXPECT_EQ(exitCodes_, std::vector<int>{2});
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], HasSubstr("since 2026-12-15 02:00:05.2 +0000 UTC"));
}

TEST_F(RunTest, PrintStackReportsFailureAndStack) {
  RunOptions opts{.PrintStack = true};
  int n = 0;
  auto task = [&] {
    clock_ += seconds(10);
    switch (n++) {
      case 0:
        throw util::Panic("nil map write");
      case 1:
        throw 42;
      default:
        return;
    }
  };
  EXPECT_EQ(sys::Run(task, opts, env_), 2);
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_THAT(errors_[0], MatchesRegex("2026/12/15 02:00:10 \\[robustly\\] nil map write\n(.+\n)+"));
  EXPECT_THAT(errors_[1], MatchesRegex("2026/12/15 02:00:20 \\[robustly\\] exception of type int\n(.+\n)+"));
}

TEST_F(RunTest, RetryDelayOnlyWhenPositive) {
  sys::Run(failingTask(seconds(10), 2), RunOptions{.RetryDelay = milliseconds(250)}, env_);
  EXPECT_EQ(sleeps_, (std::vector<util::Duration>{milliseconds(250), milliseconds(250)}));
  sleeps_.clear();
  runs_ = 0;
  sys::Run(failingTask(seconds(10), 2), RunOptions{.RetryDelay = milliseconds(-1)}, env_);
  EXPECT_TRUE(sleeps_.empty());
}

TEST(RunDeathTest, GivingUpEndsTheProcessWithStatus2) {
  util::Time clock = kStart;
  RunEnv env;
  env.now = [&] { return clock; };
  auto task = [&] {
    clock += milliseconds(100);
    throw std::runtime_error("boom");
  };
  EXPECT_EXIT(sys::Run(task, RunOptions{.RateLimit = 1, .Timeout = seconds(5)}, env),
              testing::ExitedWithCode(2), "giving up after 61 errors at 10.00/sec since 2026-12-15");
}

TEST(LongTimeText, TrimsFractionAndShowsZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LongTimeText(kStart), "2026-12-15 02:00:00 +0000 UTC");
  EXPECT_EQ(LongTimeText(kStart + std::chrono::nanoseconds(120000)), "2026-12-15 02:00:00.00012 +0000 UTC");
  setenv("TZ", "XST-5:30", 1);
  tzset();
  EXPECT_EQ(LongTimeText(kStart), "2026-12-15 07:30:00 +0530 XST");
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace zurid::sys
