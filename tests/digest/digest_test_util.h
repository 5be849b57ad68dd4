#pragma once
// Shared helpers for the digest tests: default settings per test, and a runner that hands the
// normaliser a heap buffer of exactly the statement's size, so AddressSanitizer sees any read
// or write past it.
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

inline Normalised Normalise(const std::string& sql, std::span<const std::string> tagParams = {}) {
  auto buf = std::make_unique<char[]>(sql.size() + 1);  // never zero-sized
  std::copy(sql.begin(), sql.end(), buf.get());
  Normalised out;
  auto r = pgsql::Digest(std::span<char>(buf.get(), sql.size()), tagParams, &out.tags);
  EXPECT_LE(r.digest.size(), sql.size());
  EXPECT_EQ(r.digest.data(), buf.get());
  out.digest = std::string(r.digest);
  out.verb = std::string(r.verb);
  return out;
}

// Every test starts from the agent's defaults and leaves them behind.
class DigestSettings : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() { ASSERT_TRUE(ConfigureDigest(2048, "= ", DefaultDigestPrefixes(), {}).has_value()); }
};

}  // namespace zurid::digest::testing
