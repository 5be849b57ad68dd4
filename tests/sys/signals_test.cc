/*
 * Checks how a process waits for a standard signal and what it reports when one arrives. The
 * signal path needs a separate helper process, since it ends the process; stop requests and
 * deadlines are tested in this one, where a wait without a signal returns 0.
 */
#include "sys/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sys/child_process.h"

namespace zurid::sys {
namespace {

using ::testing::MatchesRegex;

TEST(HandleStandardSignals, SignalEndsProcessWithStatus0AndOneLine) {
  struct Case {
    int sig;
    std::string name;
  };
  for (const auto& c : {Case{SIGINT, "interrupt"}, Case{SIGTERM, "terminated"},
                        Case{SIGUSR1, "user defined signal 1"}, Case{SIGUSR2, "user defined signal 2"}}) {
    SCOPED_TRACE(c.name);
    testing::ChildProcess p({ZURID_SYS_HELPER, "signal", "da-zurid-eduva", "1.6.706"});
    // Signalling before "ready" could hit the helper while the default action still applies, which
    // would kill it instead of giving status 0.
    ASSERT_EQ(p.ReadLine(), "ready");
    ASSERT_EQ(::kill(p.Pid(), c.sig), 0);
    int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Date and time, no level tag.
    EXPECT_THAT(p.Stderr(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                         "da-zurid-eduva version 1\\.6\\.706 exiting on " +
                                         c.name + "\n"));
  }
}

TEST(WaitForStandardSignal, StopRequestAndDeadlineEndTheWait) {
  std::stop_source stopper;
  std::jthread waiter([&] { EXPECT_EQ(WaitForStandardSignal(stopper.get_token()), 0); });
  // The request may come before or after the thread starts waiting; the wait has to return 0
  // either way.
  stopper.request_stop();
  waiter.join();
  // A default stop_token can never be stopped, so the 20 ms deadline alone ends this wait.
  EXPECT_EQ(WaitForStandardSignal(std::stop_token(), util::SystemNow() + std::chrono::milliseconds(20)), 0);
}

TEST(SignalName, NamesAsInTheExitLine) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace zurid::sys
