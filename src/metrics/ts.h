#pragma once
// Second-resolution timestamps and wall-clock boundaries shared by every producer and consumer
// of metrics. A Ts is 32 unsigned bits of Unix seconds; all arithmetic on it wraps, as the
// aggregator and the service expect.
#include <compare>
#include <cstdint>
#include <optional>

#include "util/deadline.h"

namespace zurid::metrics {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : v_(seconds) {}

  // The Unix seconds of t, truncated to 32 bits.
  static Ts FromTime(util::Time t);
  static Ts Now(const util::NowFn& now = util::SystemNow);

  constexpr uint32_t Unix() const { return v_; }
  // The UTC instant of the timestamp.
  util::Time Time() const;

  constexpr Ts Add(uint32_t d) const { return Ts(v_ + d); }
  constexpr Ts Sub(uint32_t u) const { return Ts(v_ - u); }
  // Floor/Ceil to a multiple of d seconds. A zero d leaves the timestamp as it is (there is
  // no multiple of zero to round to).
  constexpr Ts Floor(uint32_t d) const { return d == 0 ? *this : Ts(v_ - v_ % d); }
  constexpr Ts Ceil(uint32_t d) const {
    if (d == 0 || v_ % d == 0) return *this;
    return Ts(Floor(d).v_ + d);
  }
  constexpr Ts Yesterday() const { return Ts(v_ - 86400).Floor(86400); }
  constexpr Ts Tomorrow() const { return Ts(v_ + 86400).Floor(86400); }

  // A point in [Floor(interval), Floor(interval) + interval) that every caller within one
  // interval agrees on and that differs between hosts (pass the host's offset): spreads
  // agents over a reporting interval. interval 0 returns the timestamp unchanged.
  Ts RandomlyWithin(uint32_t interval, std::optional<uint32_t> offset = std::nullopt) const;

  constexpr auto operator<=>(const Ts&) const = default;

 private:
  uint32_t v_ = 0;
};

// The first instant at or after t that is a whole multiple of d since the Unix epoch, counted
// in nanoseconds; t itself when it is on a boundary. A non-positive d returns t.
util::Time NextBoundary(util::Time t, util::Duration d);

// The deadline of a one-shot timer that fires at the next boundary of d: callers wait for it
// (sleep_until, or recv_until on their input queue).
util::Time ToBoundary(util::Duration d, const util::NowFn& now = util::SystemNow);

// A periodic timer: successive boundaries of d after now. Tasks wait on their input until
// ticker.next() instead of running a timer thread; see util::Ticker.
using Ticker = util::Ticker;
Ticker NewTicker(util::Duration d, const util::NowFn& now = util::SystemNow);

}  // namespace zurid::metrics
