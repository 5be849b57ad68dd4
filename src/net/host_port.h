#pragma once
// "host:port" texts, as every address option of the agent and the collector is written: IPv6
// hosts in brackets, an empty host allowed ("the local machine" to whoever reads it).
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace zurid::net {

// "host:port" → host (brackets removed) and port text. Errors read "address <a>: missing port
// in address", "... too many colons in address", "... missing ']' in address", "... unexpected
// '[' in address" or "... unexpected ']' in address", as operators know them from the rest of
// the tool chain.
util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// host and port → "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace zurid::net
