#pragma once
// The robust task runner: runs a background task again after each failure, and ends the
// process when failures keep coming faster than a limit for longer than a time-out, so that
// the supervisor starts a fresh agent instead of one that spins on a broken task.
//
// A failure is any exception that escapes the task. Throw util::Panic (or a type derived from it)
// to have the stack at the throw site in the "[robustly]" report; for other exceptions the
// report carries the stack where the runner caught them.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/panic.h"

namespace zurid::sys {

struct RunOptions {
  // Failures per second above which the runner starts to consider giving up; 0 means 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit before giving up, and the age (in seconds) of
  // the moving average of the rate; 0 means one second.
  util::Duration Timeout{0};
  // Report each failure with its stack on standard error.
  bool PrintStack = false;
  // Pause before restarting after a failure; 0 or less means none.
  util::Duration RetryDelay{0};
};

// What the runner needs from the process, replaceable so tests run on a fake clock and
// observe the exit instead of dying.
struct RunEnv {
  util::NowFn now = util::SystemNow;
  std::function<void(util::Duration)> sleep;          // default: sleep the calling thread
  std::function<void(std::string_view)> errorOutput;  // default: standard error
  std::function<void(int)> exit;                      // default: flush stdio and _Exit
};

// The current stack of the calling thread, one frame per line, innermost first, leaving
// out `skip` frames above the caller.
using util::CurrentStack;

// Runs fn on the calling thread until one run returns normally and returns the number of
// failures before that. When it gives up it writes
// "giving up after N errors at R/sec since T" on the error output and ends the process with
// status 2 (if a replaced exit function returns, Run returns the failure count).
int Run(const std::function<void()>& fn, const std::optional<RunOptions>& options = std::nullopt,
        const RunEnv& env = {});

// Text forms used in the runner's reports, exposed for tests.
// "2006-01-02 15:04:05.999999999 -0700 MST" in local time, trailing zeros of the fraction
// dropped (and the dot with them when it is all zeros).
std::string LongTimeText(util::Time t);
// "2006/01/02 15:04:05 " in local time: the prefix of the process's plain error lines.
std::string PlainLinePrefix(util::Time t);

}  // namespace zurid::sys
