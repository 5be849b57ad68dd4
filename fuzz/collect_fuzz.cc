// The collector's datagram reader over arbitrary bytes: text lines or the binary list of
// observations, folded into rows. It must answer good or bad for every input, never read past
// it, and never keep part of a datagram it called bad.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collect/udp_receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zurid::collect::BadInput bad;
  zurid::collect::DatagramSink sink(bad);
  const std::string_view d(reinterpret_cast<const char*>(data), size);
  const bool ok = sink.Add(d, 1000);
  const auto b = sink.Take(UINT32_MAX);
  if (!ok && !b.empty()) std::abort();
  (void)zurid::collect::ParseMetricName(d);
  return 0;
}
