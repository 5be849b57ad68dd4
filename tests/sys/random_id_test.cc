/*
 * Checks the text form of random identifiers and that repeated calls differ.
 */
#include "sys/random_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace zurid::sys {
namespace {

using testing::MatchesRegex;

TEST(Rand, LowerCaseHexOfRequestedSize) {
  EXPECT_THAT(Rand(), MatchesRegex("[0-9a-f]{32}"));
  // The size counts bytes, two digits each: 3 gives six digits, and the default's 32 digits stand
  // for 16 bytes.
  EXPECT_THAT(Rand(3), MatchesRegex("[0-9a-f]{6}"));
  EXPECT_EQ(Rand(0), "");
  EXPECT_NE(Rand(), Rand());
}

TEST(NewUUID, Version4TextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    auto u = NewUUID();
    EXPECT_THAT(u, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zurid::sys
