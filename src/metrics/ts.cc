#include "metrics/ts.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace zurid::metrics {

Ts Ts::FromTime(util::Time t) {
  // Floor, so that an instant before the epoch belongs to the second that contains it.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(static_cast<uint64_t>(secs)));
}

Ts Ts::Now(const util::NowFn& now) { return FromTime(now()); }

util::Time Ts::Time() const { return util::Time(std::chrono::seconds(v_)); }

Ts Ts::RandomlyWithin(uint32_t interval, std::optional<uint32_t> offset) const {
  if (interval == 0) return *this;
  uint32_t floor = Floor(interval).v_;
  uint32_t key = floor + offset.value_or(0);
  unsigned char in[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                         static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5(in, sizeof in, md);
  uint32_t v = (uint32_t(md[0]) << 24) | (uint32_t(md[1]) << 16) | (uint32_t(md[2]) << 8) | uint32_t(md[3]);
  return Ts(floor + v % interval);
}

util::Time NextBoundary(util::Time t, util::Duration d) {
  auto p = d.count();
  if (p <= 0) return t;
  auto r = t.time_since_epoch().count() % p;
  if (r < 0) r += p;  // instants before the epoch still round up
  if (r == 0) return t;
  return t + util::Duration(p - r);
}

util::Time ToBoundary(util::Duration d, const util::NowFn& now) { return NextBoundary(now(), d); }

Ticker NewTicker(util::Duration d, const util::NowFn& now) { return Ticker(d, now()); }

}  // namespace zurid::metrics
