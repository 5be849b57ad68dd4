// Proxy texts from options and the environment: URLs, host:port addresses and bypass lists.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/dial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = zurid::net::ParseURL(text)) {
    (void)u->HostPort();
    (void)u->RequestTarget();
    (void)u->Redacted();
  }
  (void)zurid::net::SplitHostPort(text);
  zurid::net::PerHost p(nullptr, nullptr);
  p.AddFromString(text);
  (void)p.Bypassed(text);
  (void)p.Bypassed("10.1.2.3");
  (void)p.Bypassed("db.internal");
  return 0;
}
