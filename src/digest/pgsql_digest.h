#pragma once
// The PostgreSQL entry point of the normaliser: PostgreSQL dialect (dollar quotes, arrays,
// replication commands) with double quotes delimiting identifiers.
#include <span>
#include <string>
#include <vector>

#include "digest/sql_digest.h"

namespace zurid::digest::pgsql {

inline constexpr SqlDigestFlags digestFlags{SqlDigestFlags::PgSQL | SqlDigestFlags::AnsiQuotes};

// Normalises query in place (see digest::Digest); the decoder passes an empty tagParamsArr so
// that settings.TagDelimiters() applies.
inline DigestResult Digest(const Settings& settings, std::span<char> query,
                           std::span<const std::string> tagParamsArr, std::vector<Tag>* tags) {
  return digest::Digest(settings, query, digestFlags, tagParamsArr, tags);
}

}  // namespace zurid::digest::pgsql
