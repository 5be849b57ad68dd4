#pragma once
// Decoder log lines: every one starts with the connection's origin in braces. The level is
// checked before anything is formatted, since most of these lines sit on the per-message path.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "log/log.h"

namespace zurid::pgsql {

template <class... A>
[[gnu::noinline, gnu::cold]] void writeAt(int level, const std::string& origin, fmt::format_string<A...> f,
                                          A&&... a) {
  log::Writef(level, "{{{}}} {}", origin, fmt::format(f, std::forward<A>(a)...));
}

// The level check stays at the call site; only an enabled line pays for a call.
template <class... A>
[[gnu::always_inline]] inline void logAt(int level, const std::string& origin, fmt::format_string<A...> f,
                                         A&&... a) {
  if (log::Enabled(level)) [[unlikely]]
    writeAt(level, origin, f, std::forward<A>(a)...);
}

template <class... A>
[[gnu::always_inline]] inline void debugf(const std::string& origin, fmt::format_string<A...> f, A&&... a) {
  logAt(log::DEBUG, origin, f, std::forward<A>(a)...);
}

}  // namespace zurid::pgsql
