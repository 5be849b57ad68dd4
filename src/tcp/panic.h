#pragma once
// Panic: a condition fatal to the task that hit it (a programming error, or a stream position
// that cannot exist). The connection's processing and the sniffer's exit handling catch it, log
// its text and end only that task; it never unwinds past them.
#include <stdexcept>
#include <string>

namespace zurid::tcp {

struct Panic : std::runtime_error {
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace zurid::tcp
