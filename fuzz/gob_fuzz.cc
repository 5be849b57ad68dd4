// The record reader of the sibling link over arbitrary bytes: it must end every stream with a
// record or an error, never read past its input, and never loop without consuming.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/gob_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = zurid::util::gob::Decoder::FromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  // Every record takes at least two bytes of input.
  for (size_t n = 0; n <= size; ++n) {
    auto r = d.Next();
    if (!r) return 0;
    volatile size_t k = r->fields.size();
    (void)k;
  }
  std::abort();
}
