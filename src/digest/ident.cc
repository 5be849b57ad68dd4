#include "digest/ident.h"

// The one-shot MD5 call needs no context object, so computing an id allocates nothing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace zurid::digest {

uint64_t IDFromBytes(std::span<const uint8_t> b) {
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5(b.data(), b.size(), md);
  uint64_t id = 0;
  for (int k = 0; k < 8; ++k) id = (id << 8) | md[k];
  return id;
}

uint64_t IDFromString(std::string_view s) {
  return IDFromBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace zurid::digest
