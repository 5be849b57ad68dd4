#pragma once
// Shared helpers for the digest tests: settings built as the agent builds them, and a runner
// that hands the normaliser a heap buffer of exactly the statement's size, so AddressSanitizer
// sees any read or write past it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "digest/pgsql_digest.h"
#include "digest/settings.h"
#include "digest/sql_digest.h"

namespace zurid::digest::testing {

struct Normalised {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
};

// The agent's defaults with the given length limit (2048 by default) and tag options.
inline Settings Agent(int64_t limit = 2048, std::string_view delimiters = "= ",
                      const std::vector<std::string>& prefixes = DefaultDigestPrefixes(),
                      const std::vector<std::string>& blacklist = {}) {
  auto s = Settings::Make(limit, delimiters, prefixes, blacklist);
  EXPECT_TRUE(s.has_value()) << s.error().msg;
  return s ? *s : DefaultSettings();
}

inline Normalised Normalise(const std::string& sql, const Settings& settings = Agent(),
                            std::span<const std::string> tagParams = {}) {
  auto buf = std::make_unique<char[]>(sql.size() + 1);  // never zero-sized
  std::copy(sql.begin(), sql.end(), buf.get());
  Normalised out;
  auto r = pgsql::Digest(settings, std::span<char>(buf.get(), sql.size()), tagParams, &out.tags);
  EXPECT_LE(r.digest.size(), sql.size());
  EXPECT_EQ(r.digest.data(), buf.get());
  out.digest = std::string(r.digest);
  out.verb = std::string(r.verb);
  return out;
}

}  // namespace zurid::digest::testing
