// Bind texts and binding lists from the command line or configuration files, without name
// resolution (a fuzzer must not reach the resolver). Checks that parsing never crashes and that
// a normalised list parses again to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "tcp/address.h"
#include "tcp/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zurid::log::SetLevel(zurid::log::DISABLED);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)zurid::tcp::GetIP(text);
  (void)zurid::tcp::GetIPStr(text);
  (void)zurid::tcp::GetBindStr(text);
  auto b = zurid::tcp::ParseBindings(text, false);
  if (b) {
    std::string normal = zurid::tcp::GetBinds(b);
    auto again = zurid::tcp::ParseBindings(normal, false);
    if (!again || zurid::tcp::GetBinds(again) != normal) std::abort();
    (void)zurid::tcp::RequiresIPv6(b);
    (void)zurid::tcp::String(b);
  }
  return 0;
}
