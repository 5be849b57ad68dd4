#pragma once
// Query identity: the 64-bit id that names a query family everywhere (metric names, digest
// registration): the first eight bytes of the MD5 of the digest text, most significant first.
#include <cstdint>
#include <span>
#include <string_view>

namespace zurid::digest {

uint64_t IDFromBytes(std::span<const uint8_t> b);
uint64_t IDFromString(std::string_view s);

// IDFromString through a small per-thread memory of recent digests. A workload runs a few
// query families over and over, and recognising a digest costs a fraction of its MD5. The
// memory is bounded: 256 slots, texts over 512 bytes are never kept.
uint64_t CachedIDFromString(std::string_view s);

}  // namespace zurid::digest
