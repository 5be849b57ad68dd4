#pragma once
// The start-up step that hands the agent's options to the digest. Runs once on the main thread
// before any capture starts; the settings are read-only afterwards.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zurid::digest {

// max-digest-length (outside 0..2147483583, -1 included: no limit), tag-delimiters (exactly
// two characters: name/value separator, tag separator), digest-pfx-collapse, tag-blacklist.
// A tag-delimiters value of any other length is refused with an error naming the option,
// and then nothing is changed.
util::Result<void> ConfigureDigest(int64_t maxDigestLength, std::string_view tagDelimiters,
                                   const std::vector<std::string>& digestPfxCollapse,
                                   const std::vector<std::string>& tagBlacklist);

}  // namespace zurid::digest
