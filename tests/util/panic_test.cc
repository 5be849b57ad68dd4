#include "util/panic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zurid::util {
namespace {

size_t lineCount(const std::string& s) {
  return s.empty() ? 0 : size_t(std::count(s.begin(), s.end(), '\n')) + 1;
}

[[gnu::noinline]] void throwFromBelow() { throw Panic("Get with invalid idx"); }

// The stack is the one at the throw: one frame deeper than where it is caught.
TEST(Panic, RecordsTheStackWhereItWasThrown) {
  try {
    throwFromBelow();
    FAIL() << "no throw";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Get with invalid idx");
    std::string here = CurrentStack();
    ASSERT_GT(lineCount(here), 0u);
    EXPECT_EQ(lineCount(p.Stack()), lineCount(here) + 1) << p.Stack() << "\n--\n" << here;
  }
}

}  // namespace
}  // namespace zurid::util
