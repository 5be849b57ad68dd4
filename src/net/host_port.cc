/*
 * Converts between "host:port" texts and their two parts; the brackets that SplitHostPort strips
 * from an IPv6 host are put back by JoinHostPort. Neither checks what the parts mean, so an empty
 * host, an empty port or a non-numeric port passes.
 */
#include "net/host_port.h"

namespace zurid::net {

util::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return util::Fail("address " + std::string(address) + ": " + std::string(why));
  };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  // For "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the host is "::1" and
  // the searches for stray brackets start at 1 and 5, past the legitimate pair.
  std::size_t hostFrom = 0, hostTo = 0;  // where no bracket may stand any more
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      // "[::1]:80:90" has a colon after the bracket, "[::1]x:80" none.
      return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, close - 1);
    hostFrom = 1;
    hostTo = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', hostFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', hostTo) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  // The 3 covers the colon and a pair of brackets.
  out.reserve(host.size() + port.size() + 3);
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace zurid::net
