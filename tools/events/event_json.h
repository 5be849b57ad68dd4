#pragma once
// One query event as one JSON line, the output of da-zurid-events.
#include <string>

#include "pgsql/query_event.h"

namespace zurid::events {

// Appends the event's JSON object and a newline. Text that is not valid UTF-8 is written with
// U+FFFD in place of each bad byte, so every line parses.
void AppendEventJson(std::string& out, const pgsql::QueryEvent& e);

}  // namespace zurid::events
