// The SQL normaliser over arbitrary bytes. The first byte picks the length limit (so the
// read-ahead window and the cut-backs are exercised), the rest is the statement, copied into a
// heap buffer of exactly its size so that any access past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "digest/ident.h"
#include "digest/pgsql_digest.h"
#include "digest/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t knob = data[0];
  int64_t limit = knob == 0xff ? -1 : knob == 0xfe ? 2048 : knob;
  const auto settings =
      *zurid::digest::Settings::Make(limit, "= ", zurid::digest::DefaultDigestPrefixes(), {});
  size_t n = size - 1;
  std::unique_ptr<char[]> buf(new char[n == 0 ? 1 : n]);
  if (n > 0) std::memcpy(buf.get(), data + 1, n);
  std::vector<zurid::digest::Tag> tags;
  auto r = zurid::digest::pgsql::Digest(settings, std::span<char>(buf.get(), n), {}, &tags);
  int64_t scanLimit = std::min<int64_t>(static_cast<int64_t>(n), settings.MaxDigestLen());
  // Longer than the limit only in the replication-keyword corner (see the unit tests).
  if (static_cast<int64_t>(r.digest.size()) > scanLimit && !r.digest.ends_with("start_replication"))
    std::abort();
  if (r.digest.data() != buf.get() || r.digest.size() > n) std::abort();
  for (const auto& t : tags)
    if (t.Name.empty() || t.Value.empty()) std::abort();
  volatile uint64_t id = zurid::digest::IDFromString(r.digest);
  (void)id;
  return 0;
}
