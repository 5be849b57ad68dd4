/*
 * Renders one handle's four capture counters as text lines or as a JSON member that needs
 * enclosing braces to be a document.
 */
#include "capture/stat.h"

#include <fmt/format.h>

namespace zurid::capture {

std::string Stat::String() const {
  return fmt::format("Captured: {}\nReceived: {}\nDropped: {}\nIfDropped: {}", Captured, Received, Dropped,
                     IfDropped);
}

std::string Stat::JsonString() const {
  return fmt::format(R"("stat":{{"captured":{},"received":{},"dropped":{},"ifDropped":{}}})", Captured,
                     Received, Dropped, IfDropped);
}

}  // namespace zurid::capture
