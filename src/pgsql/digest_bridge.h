#pragma once
// The decoder's view of the SQL digest: digest text, verb and comment tags of a statement, and
// the 64-bit query id of a text. The normaliser works in place on a copy of the statement;
// the event keeps the original text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "digest/ident.h"
#include "digest/sql_digest.h"

namespace zurid::pgsql {

using Tag = digest::Tag;

struct StatementDigest {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
};

// Under the decoder's digest settings (max-digest-length among them).
StatementDigest DigestStatement(std::string_view text, const digest::Settings& settings);
// The same into the calling thread's reused record, valid until its next call on this thread:
// for a statement digested once per execution, whose event copies what it keeps (the digest's
// storage then serves every statement instead of being made anew for each).
StatementDigest& DigestStatementInScratch(std::string_view text, const digest::Settings& settings);
inline uint64_t QueryIdOf(std::string_view text) { return digest::CachedIDFromString(text); }

}  // namespace zurid::pgsql
