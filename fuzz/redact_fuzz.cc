// Password redaction over arbitrary bytes, copied into a heap buffer of exactly their size so
// that any read past the text is caught. A redacted text redacts to itself (nothing is left to
// find), and every byte before the first replaced literal is kept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "digest/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  const std::string_view in(buf.get(), size);
  auto r = zurid::digest::RedactPasswords(in);
  if (!r) return 0;
  const auto first = r->find(zurid::digest::kRedacted);
  if (first == std::string::npos || r->compare(0, first, in.substr(0, first)) != 0) std::abort();
  if (zurid::digest::Redacted(*r) != *r) std::abort();
  return 0;
}
