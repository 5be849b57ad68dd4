/*
 * Calls a function again each time it throws, until it returns normally or its failures come too
 * fast for too long. Each failure feeds a moving average of failures per second; once that has
 * stayed above RateLimit for Timeout, the process exits with code 2. RunEnv can replace the clock,
 * output, sleep and exit, and the retry state is local to each call of Run.
 */
#include "sys/robustly.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>
#include <typeinfo>

#include "util/ewma.h"
#include "util/text_forms.h"

namespace zurid::sys {

namespace {

std::tm localTm(util::Time t) {
  // Floor rather than truncation: half a second before the epoch becomes second -1, not 0.
  time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// The failure value as text: the message of a standard exception, else the type's name.
std::string failureText(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    auto* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown failure";
    int status = 0;
    // The demangled name comes from malloc, so free must release it; a thrown int gives "exception
    // of type int".
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return fmt::format("exception of type {}", status == 0 && name ? name.get() : type->name());
  }
}

std::string failureStack(const std::exception_ptr& ep, const std::string& caughtAt) {
  try {
    std::rethrow_exception(ep);
  } catch (const util::Panic& p) {
    return p.Stack();
  } catch (...) {
    return caughtAt;
  }
}

void writeStderr(std::string_view s) {
  // One write per report keeps lines of concurrent runners from interleaving.
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void exitNow(int code) {
  // Other tasks keep running: leave without static destructors, as a signal-free exit would.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

std::string LongTimeText(util::Time t) { return util::FormatTimeLongLocal(t); }

std::string PlainLinePrefix(util::Time t) {
  std::tm tm = localTm(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int Run(const std::function<void()>& fn, const std::optional<RunOptions>& options, const RunEnv& env) {
  RunOptions opts = options.value_or(RunOptions{.RateLimit = 1, .Timeout = std::chrono::seconds(1)});
  if (opts.RateLimit == 0) opts.RateLimit = 1;
  if (opts.Timeout == util::Duration::zero()) opts.Timeout = std::chrono::seconds(1);

  util::NowFn now = env.now ? env.now : util::NowFn(util::SystemNow);
  auto errorOutput = env.errorOutput ? env.errorOutput : std::function<void(std::string_view)>(writeStderr);

  auto avg = util::NewMovingAverage(std::chrono::duration<double>(opts.Timeout).count());
  util::Time before = now();
  util::Time startAboveLimit{};
  bool belowLimit = true;
  bool beforeTimeout = true;
  int totalPanics = 0;

  for (;;) {
    std::exception_ptr failure;
    std::string caughtAt;
    try {
      fn();
      return totalPanics;
    } catch (...) {
      failure = std::current_exception();
      // Only needed when the exception carries no stack of its own; taken here, inside the
      // handler, it still shows which runner and task caught the failure.
      if (opts.PrintStack) caughtAt = CurrentStack();
    }

    totalPanics++;
    util::Time after = now();
    double duration = std::chrono::duration<double>(after - before).count();
    // Failures 0.25 s apart add a rate of 4 per second. A gap of zero, or a negative one after the
    // clock was set back, gives no usable rate and leaves the average and the limit state as they
    // were.
    if (duration > 0) {
      avg->Add(1 / duration);
      if (avg->Value() > opts.RateLimit) {
        // The period starts at the failure that takes the average over the limit and is kept while
        // it stays over. With a Timeout of 1 s and a start at 10.0 s, a failure at 10.9 s is still
        // tolerated, one at 11.0 s is not.
        if (belowLimit) startAboveLimit = after;
        beforeTimeout = after < startAboveLimit + opts.Timeout;
        belowLimit = false;
      } else {
        belowLimit = true;
      }
    }
    before = after;

    if (!belowLimit && !beforeTimeout) {
      errorOutput(fmt::format("giving up after {} errors at {:.2f}/sec since {}\n", totalPanics, avg->Value(),
                              LongTimeText(startAboveLimit)));
      // A replaced exit may return, and Run then returns the failure count; exitNow does not
      // return.
      if (env.exit) {
        env.exit(2);
        return totalPanics;
      }
      exitNow(2);
    }

    if (opts.PrintStack) {
      errorOutput(fmt::format("{}[robustly] {}\n{}\n", PlainLinePrefix(now()), failureText(failure),
                              failureStack(failure, caughtAt)));
    }
    // The pause counts in the gap measured at the next failure: after sleeping 2 s, the rate added
    // is at most about 0.5 per second.
    if (opts.RetryDelay > util::Duration::zero()) {
      if (env.sleep) {
        env.sleep(opts.RetryDelay);
      } else {
        std::this_thread::sleep_for(opts.RetryDelay);
      }
    }
  }
}

}  // namespace zurid::sys
