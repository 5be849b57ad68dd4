#include "digest/ident.h"

// The one-shot MD5 call needs no context object, so computing an id allocates nothing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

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

namespace {

class IDCache {
 public:
  uint64_t Get(std::string_view s) {
    if (s.size() > kMaxText) return IDFromString(s);
    Slot& slot = slots_[std::hash<std::string_view>{}(s) % kSlots];
    if (slot.used && slot.text == s) return slot.id;
    slot.text.assign(s);
    slot.id = IDFromString(s);
    slot.used = true;
    return slot.id;
  }

 private:
  static constexpr std::size_t kSlots = 256, kMaxText = 512;
  struct Slot {
    std::string text;
    uint64_t id = 0;
    bool used = false;
  };
  std::array<Slot, kSlots> slots_;
};

}  // namespace

uint64_t CachedIDFromString(std::string_view s) {
  // Made on a thread's first call: as a thread-local object its 12 KiB would be part of every
  // thread's static TLS block, zeroed (and its pages touched) when any thread starts, and only
  // the decoding threads use it.
  thread_local std::unique_ptr<IDCache> cache;
  if (!cache) cache = std::make_unique<IDCache>();
  return cache->Get(s);
}

}  // namespace zurid::digest
