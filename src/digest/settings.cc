/*
 * Turns raw option values into the immutable Settings that a scan reads, with the default settings
 * built through the same Make checks.
 */
#include "digest/settings.h"

#include <fmt/format.h>

namespace zurid::digest {

const std::vector<std::string>& DefaultDigestPrefixes() {
  static const std::vector<std::string> v = {"temp_", "tmp_"};
  return v;
}

util::Result<Settings> Settings::Make(int64_t maxDigestLength, std::string_view tagDelimiters,
                                      const std::vector<std::string>& digestPfxCollapse,
                                      const std::vector<std::string>& tagBlacklist) {
  // Both characters are needed: the normaliser reads the separator and the split byte.
  if (tagDelimiters.size() != 2)
    return util::Fail(fmt::format(
        "invalid value {:?} for flag -tag-delimiters: must be exactly two characters", tagDelimiters));
  Settings s;
  // Zero stays a real limit and yields an empty digest; -1 becomes the unlimited value.
  s.maxDigestLen_ = (maxDigestLength < 0 || maxDigestLength > kMaxDigestLenUnlimited) ? kMaxDigestLenUnlimited
                                                                                      : maxDigestLength;
  s.tagDelimiters_ = std::string(tagDelimiters);
  s.collapsibleIdPrefix_ = digestPfxCollapse;
  // Scanner::tryPrefix looks up the lower-cased input byte here before comparing any prefix, so a
  // first byte left unmarked would stop its prefix from ever matching. "Tmp_" marks 't' (0x54 |
  // 0x20 = 0x74); '_' is no capital and is marked unchanged.
  for (const auto& p : s.collapsibleIdPrefix_) {
    if (p.empty())
      s.prefixStart_.fill(true);
    else
      s.prefixStart_[static_cast<uint8_t>(p[0]) | (p[0] >= 'A' && p[0] <= 'Z' ? 0x20 : 0)] = true;
  }
  s.blacklistedTags_.insert(tagBlacklist.begin(), tagBlacklist.end());
  return s;
}

const Settings& DefaultSettings() {
  // Dereferencing without a check relies on "= " being exactly two characters, the one thing Make
  // refuses.
  static const Settings s = *Settings::Make(kMaxDigestLenUnlimited, "= ", DefaultDigestPrefixes(), {});
  return s;
}

}  // namespace zurid::digest
