// Random statements built from the tokens the normaliser treats specially, under random length
// limits. Run under AddressSanitizer this also shows that no input makes it touch a byte
// outside the buffer it is given.
#include <gtest/gtest.h>

#include <random>

#include "digest_test_util.h"

namespace zurid::digest {
namespace {

using testing::Agent;
using testing::Normalise;

const char* const kTokens[] = {
    "select", "SELECT", "from",  "where",    "in",    "IN",   "values",
    "VALUES", "value",  "field", "array",    "ARRAY", "null", "start_replication",
    "slot",   "tmp_",   "TEMP_", "abc",      "x_1a",  "_ab1", "deadbeef",
    "1",      "42",     "0x1F",  "0b",       "1e",    "1.5",  ".5",
    "e",      "E",      "(",     ")",        "[",     "]",    ",",
    ";",      ".",      "=",     "<",        ">",     "!",    ":",
    "+",      "-",      "*",     "/",        "%",     "'",    "''",
    "\"",     "$",      "$$",    "$1",       "$a$",   "\\",   "/*",
    "*/",     "/*!",    "--",    "-- ",      " ",     "  ",   "\n",
    "\t",     "?",      "a=b",   "b'",       "X'",    "E'",   "&",
    "|",      "\x80",   "\xff",  "\xc3\xa9",
};

std::string RandomStatement(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(0, 120), pick(0, std::size(kTokens) - 1), byte(0, 255), coin(0, 9);
  std::string s;
  int n = len(rng);
  for (int k = 0; k < n; ++k) {
    if (coin(rng) == 0) {
      s.push_back(static_cast<char>(byte(rng)));
    } else {
      s += kTokens[pick(rng)];
    }
  }
  return s;
}

TEST(DigestProperties, NeverLongerThanTheScanLimitAndStableUnderReadAhead) {
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> limitPick(0, 40);
  for (int iter = 0; iter < 30000; ++iter) {
    std::string sql = RandomStatement(rng);
    int r = limitPick(rng);
    int64_t limit = r == 0 ? -1 : r == 1 ? 2048 : r * 6 - 12;  // -1, 2048, 0..228
    const Settings settings = Agent(limit);
    int64_t L = std::min<int64_t>(static_cast<int64_t>(sql.size()), settings.MaxDigestLen());
    auto got = Normalise(sql, settings);
    if (static_cast<int64_t>(got.digest.size()) > L) {
      // The one way past the limit: a replication command whose argument marker " ?" is
      // removed again by the length cut-back, which stops at that space and so keeps the
      // whole keyword (only with limits below its 17 bytes plus what precedes it).
      ASSERT_TRUE(got.digest.ends_with("start_replication"))
          << "limit " << limit << ": " << sql << "\n digest: " << got.digest;
    }
    // Bytes beyond limit + 63 are never read: cutting them off changes nothing.
    int64_t B = settings.MaxDigestLen() + 63;
    if (static_cast<int64_t>(sql.size()) > B) {
      auto cut = Normalise(sql.substr(0, static_cast<size_t>(B)), settings);
      ASSERT_EQ(got.digest, cut.digest) << "limit " << limit << ": " << sql;
      ASSERT_EQ(got.tags, cut.tags) << "limit " << limit << ": " << sql;
    }
    // A digest is a fixed point of the verb rule: it never contains what the verb skips over
    // in a way that changes it when read again.
    ASSERT_EQ(getVerb(got.digest), got.verb);
  }
}

TEST(DigestProperties, LongStatements) {
  // Statements of 10-100 KB, with and without a limit: linear time, bounded output.
  std::mt19937 rng(7);
  for (int64_t limit : {int64_t(-1), int64_t(2048)}) {
    const Settings settings = Agent(limit);
    for (size_t size : {10000u, 100000u}) {
      std::string sql = "insert into t values ";
      while (sql.size() < size) sql += "(1, 'abc', $1, \"Col\", 0x1F, array[1,2]), ";
      sql += "(2) on conflict do nothing /* app=bulk */";
      auto got = Normalise(sql, settings);
      EXPECT_LE(got.digest.size(),
                static_cast<size_t>(std::min<int64_t>(sql.size(), settings.MaxDigestLen())));
      EXPECT_EQ(got.verb, "insert");
      std::string huge;
      while (huge.size() < size) huge += RandomStatement(rng);
      auto h = Normalise(huge, settings);
      EXPECT_LE(h.digest.size(), huge.size());
    }
  }
}

}  // namespace
}  // namespace zurid::digest
