/*
 * Runs a table of address strings through SplitHostPort and puts the accepted ones back together
 * with JoinHostPort, so the two are checked as inverses. Refused addresses are checked by their
 * exact message.
 */
#include "net/host_port.h"

#include <gtest/gtest.h>

namespace zurid::net {
namespace {

TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string_view in;
    std::string host, port, err;  // err: the reason after "address <in>: "
  } const cases[] = {
      {"127.0.0.1:8125", "127.0.0.1", "8125", ""},
      {":8125", "", "8125", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
      {"[a]:8]0", "", "", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // An empty err marks a row that must split.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().msg, "address " + std::string(c.in) + ": " + c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().msg;
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
    // The round trip has to give the input back exactly: "::1" and "443" become "[::1]:443", so
    // the join restores the brackets that the split took off.
    EXPECT_EQ(JoinHostPort(r->first, r->second), c.in) << c.in;
  }
}

}  // namespace
}  // namespace zurid::net
