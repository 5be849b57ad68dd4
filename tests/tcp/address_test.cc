/*
 * Checks how address and port texts are parsed and brought to one canonical spelling. Literals go
 * through GetBindStr and getIPandPort, bare addresses through GetIP, and host names through
 * splitHostAndPort and GetOrResolveBindStr. Refusal shows as an empty string, an empty optional or
 * an empty list, depending on the function.
 */
#include "tcp/address.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zurid::tcp {
namespace {

// An unbracketed IPv6 text is split at its last colon, so "::1:5432" means address ::1 and port
// 5432. IPv4-mapped addresses come out as plain IPv4, and an empty result means the text was
// refused.
TEST(AddressTest, GetBindStr) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:080", "1.2.3.4:80"},  // leading zeros dropped
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4:", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:+80", ""},
      {"1.2.3.4:80 ", ""},  // no trimming
      {" 1.2.3.4:80", ""},
      {"01.2.3.4:80", ""},  // not an address literal
      {"1.2.3:80", ""},     // address part too short
      {"::1:5432", "[::1]:5432"},
      {"2001:DB8::1:5432", "[2001:db8::1]:5432"},
      {"::1:", ""},
      {"[::1]:5432", "[::1]:5432"},
      {"[::1]5432", ""},
      {"[::1]:", ""},
      {"[::1]:5432:1", ""},
      {"[:]:80", ""},  // address part too short
      {"[1.2.3.4]:80", "1.2.3.4:80"},
      {"[::]:0", "[::]:0"},
      {"[fe80::1%eth0]:5432", ""},  // zones are not addresses
      {"[2001:db8:0:0:1:0:0:1]:5432", "[2001:db8::1:0:0:1]:5432"},
      {"0:5432", "[::]:5432"},
      {"0:5", "[::]:5"},  // three characters: the relaxed short form
      {"0:", ""},
      {"0:x", ""},
      {"[::ffff:10.0.0.1]:5432", "10.0.0.1:5432"},
      {"::ffff:10.0.0.1:5432", "10.0.0.1:5432"},
      {"db.local:5432", ""},
      {"localhost:5432", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << '"' << c.in << '"';
}

// The second argument selects the relaxed form, in which "0" may stand for the unspecified
// address. The same "0:5" is refused with false and accepted with true.
TEST(AddressTest, StrictFormRefusesShortTexts) {
  EXPECT_FALSE(getIPandPort("0:5432", false));
  EXPECT_FALSE(getIPandPort("0:5", false));
  EXPECT_FALSE(getIPandPort("0:5", true) == std::nullopt);
  auto r = getIPandPort("10.0.0.1:5432", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, IP::V4(10, 0, 0, 1));
  EXPECT_EQ(r->second, 5432);
}

TEST(AddressTest, GetIPForms) {
  auto v4 = GetIP("1.2.3.4");
  ASSERT_TRUE(v4);
  // The length tells the families apart: 4 bytes for IPv4, 16 for IPv6. A mapped address is
  // reduced to the 4-byte form, which is why it compares equal to v4 below.
  EXPECT_EQ(v4->len, 4);
  auto mapped = GetIP("[::ffff:1.2.3.4]");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, *v4);
  auto v6 = GetIP("[::1]");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->len, 16);
  EXPECT_FALSE(v6->IsUnspecified());
  EXPECT_TRUE(GetIP("::")->IsUnspecified());
  EXPECT_TRUE(GetIP("0.0.0.0")->IsUnspecified());
  // Brackets must come as a pair around a non-empty address, and a lone "1" gets no short-form
  // treatment.
  for (const char* bad : {"", "1", "[::1", "::1]", "[]", "abc", "1.2.3.4.5", "[1.2.3.4"})
    EXPECT_FALSE(GetIP(bad)) << bad;

  EXPECT_EQ(GetIPStr("[::ffff:1.2.3.4]"), "1.2.3.4");
  EXPECT_EQ(GetIPStr("2001:0DB8:0000::0001"), "2001:db8::1");
  EXPECT_EQ(GetIPStr("x"), "");
}

// A refused text gives an empty host and port 0. Port 0 alone is no sign of failure, since
// "db.local:0" is accepted with it; callers have to look at the host.
TEST(AddressTest, SplitHostAndPort) {
  const struct {
    const char* in;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"db:5432", "db", 5432}, {"db.local:0", "db.local", 0}, {"db,1:5432", "", 0}, {"db@x:5432", "", 0},
      {"db!:5432", "", 0},     {"d b:5432", "", 0},           {"[db]:5432", "", 0}, {"db:", "", 0},
      {":5432", "", 0},        {"db:65536", "", 0},           {"a:b:1", "", 0},     {"db", "", 0},
      {"db:54x", "", 0},
  };
  for (const auto& c : cases) {
    auto [host, port] = splitHostAndPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(AddressTest, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("1.2.3.4:80"), std::vector<std::string>{"1.2.3.4:80"});
  EXPECT_EQ(GetOrResolveBindStr("[::ffff:10.0.0.1]:5432"), std::vector<std::string>{"10.0.0.1:5432"});
  EXPECT_TRUE(GetOrResolveBindStr("db,1:5432").empty());
  // The port is checked too: 99999 is above 65535, so the result is empty although localhost
  // itself resolves.
  EXPECT_TRUE(GetOrResolveBindStr("localhost:99999").empty());
  // The .invalid top-level domain is reserved and never resolves, so this covers a failed lookup.
  EXPECT_TRUE(GetOrResolveBindStr("zurid-no-such-host.invalid:5432").empty());

  // localhost resolves (from the hosts file) to loopback; every text is canonical and carries the port.
  auto local = GetOrResolveBindStr("localhost:5432");
  ASSERT_FALSE(local.empty());
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1:5432"), local.end());
  // A canonical text must pass through GetBindStr unchanged, which also proves that it is a
  // literal with a port.
  for (const auto& s : local) EXPECT_EQ(GetBindStr(s), s);
}

}  // namespace
}  // namespace zurid::tcp
