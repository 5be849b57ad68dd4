#pragma once
// Decoder log lines: every one starts with the connection's origin in braces. The level is
// checked before anything is formatted, since most of these lines sit on the per-message path.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace zurid::pgsql {

template <class... A>
void logAt(int level, const std::string& origin, fmt::format_string<A...> f, A&&... a) {
  if (!log::Enabled(level)) return;
  log::Writef(level, "{{{}}} {}", origin, fmt::format(f, std::forward<A>(a)...));
}

template <class... A>
void debugf(const std::string& origin, fmt::format_string<A...> f, A&&... a) {
  logAt(log::DEBUG, origin, f, std::forward<A>(a)...);
}

}  // namespace zurid::pgsql
