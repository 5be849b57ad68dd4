#pragma once
// The decoder's view of the SQL digest: digest text, verb and comment tags of a statement,
// and the 64-bit query id of a text.
// TEMPORARY: a crude local stand-in until the digest library is in the tree; only this file
// and digest_bridge.cc change when it is.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zurid::pgsql {

struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

struct StatementDigest {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
};

StatementDigest DigestStatement(std::string_view text, int64_t maxDigestLength);
uint64_t QueryIdOf(std::string_view text);

}  // namespace zurid::pgsql
