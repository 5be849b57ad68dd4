#include "digest/settings.h"

#include <fmt/format.h>

#include "digest/sql_digest.h"

namespace zurid::digest {

util::Result<void> ConfigureDigest(int64_t maxDigestLength, std::string_view tagDelimiters,
                                   const std::vector<std::string>& digestPfxCollapse,
                                   const std::vector<std::string>& tagBlacklist) {
  // Both characters are needed: the normaliser reads the separator and the split byte.
  if (!SetTagDelimiters(tagDelimiters))
    return util::Fail(fmt::format(
        "invalid value {:?} for flag -tag-delimiters: must be exactly two characters", tagDelimiters));
  SetMaxDigestLen(maxDigestLength);
  SetCollapsibleIdPrefix(digestPfxCollapse);
  SetBlacklistedTags(tagBlacklist);
  return {};
}

}  // namespace zurid::digest
