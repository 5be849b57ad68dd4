#pragma once
// Deadlines for periodic work that ticks on whole seconds of the wall clock: a task waits on
// its input with recv_until(next tick) instead of running a second thread per timer. The clock
// is a parameter so tests drive time.
#include <time.h>

#include <chrono>
#include <functional>

namespace zurid::util {

using SysClock = std::chrono::system_clock;
using Time = std::chrono::time_point<SysClock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// A source of the current time; the real one reads the system clock.
using NowFn = std::function<Time()>;
inline Time SystemNow() { return std::chrono::time_point_cast<Duration>(SysClock::now()); }
// The system clock as of the kernel's last tick (a few milliseconds behind at most): for what
// counts whole seconds once per event, where a precise read would cost more than the work.
inline Time CoarseSystemNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// The first multiple of `period` (counted from the Unix epoch) strictly after t.
inline Time NextBoundary(Time t, Duration period) {
  auto since = t.time_since_epoch().count();
  auto p = period.count();
  if (p <= 0) return t;
  auto next = (since / p + 1) * p;
  if (since < 0 && since % p != 0) next = (since / p) * p;
  return Time(Duration(next));
}

// Ticker: successive whole-period boundaries. next() returns the deadline to wait for;
// after the deadline passed, advance() moves to the first boundary after `now`, skipping
// ticks that were missed rather than firing them in a burst.
class Ticker {
 public:
  Ticker(Duration period, Time now) : period_(period), next_(NextBoundary(now, period)) {}
  Time next() const { return next_; }
  bool due(Time now) const { return now >= next_; }
  void advance(Time now) { next_ = NextBoundary(now < next_ ? next_ : now, period_); }

 private:
  Duration period_;
  Time next_;
};

}  // namespace zurid::util
