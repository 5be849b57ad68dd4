#pragma once
// The normaliser's options as one immutable value. Whoever digests holds one and passes it to
// every call: the agent builds it from its options at start-up and hands it to each decoder,
// the tools and tests build their own. Nothing here is process-wide.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/error.h"

namespace zurid::digest {

// The length limit at load: 2^31 - 1 - 64, so that the read-ahead (limit + 63) fits 31 bits.
inline constexpr int64_t kMaxDigestLenUnlimited = 2147483583;

// The agent's default collapsible prefixes ("temp_", "tmp_").
const std::vector<std::string>& DefaultDigestPrefixes();

class Settings {
 public:
  // max-digest-length (outside 0..kMaxDigestLenUnlimited, -1 included: no limit),
  // tag-delimiters (exactly two characters: name/value separator, tag separator),
  // digest-pfx-collapse, tag-blacklist. A tag-delimiters value of any other length is refused
  // with an error naming the option.
  static util::Result<Settings> Make(int64_t maxDigestLength, std::string_view tagDelimiters,
                                     const std::vector<std::string>& digestPfxCollapse,
                                     const std::vector<std::string>& tagBlacklist);

  int64_t MaxDigestLen() const { return maxDigestLen_; }
  // First character separates a tag's name from its value, the second separates tags.
  const std::string& TagDelimiters() const { return tagDelimiters_; }
  // Identifier prefixes that mask the rest of the identifier; kept as given, matched without
  // regard to case.
  const std::vector<std::string>& CollapsibleIdPrefix() const { return collapsibleIdPrefix_; }
  // Whether some prefix may start with this lower-cased byte: most words start with none of
  // them, and this is asked for every word.
  bool PrefixMayStartWith(uint8_t lowerByte) const { return prefixStart_[lowerByte]; }
  // Tag names to drop, compared with the normalised (lower-case) name.
  bool IsBlacklistedTag(std::string_view name) const { return blacklistedTags_.contains(name); }

 private:
  Settings() = default;

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  int64_t maxDigestLen_ = kMaxDigestLenUnlimited;
  std::string tagDelimiters_;
  std::vector<std::string> collapsibleIdPrefix_;
  std::array<bool, 256> prefixStart_{};  // an empty prefix marks every byte
  std::unordered_set<std::string, NameHash, std::equal_to<>> blacklistedTags_;
};

// No length limit, "= ", the default prefixes, no tag dropped: what a decoder uses when it is
// given no settings. A constant, built once.
const Settings& DefaultSettings();

}  // namespace zurid::digest
