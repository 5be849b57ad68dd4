#include "capture/ip_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

namespace zurid::capture {
namespace {

std::string Text(const char* literal) {
  uint8_t a[16];
  EXPECT_EQ(inet_pton(AF_INET6, literal, a), 1) << literal;
  return IPv6Text(a);
}

TEST(IPv6TextTest, CompressedForms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first longest run
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},                      // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // one zero group stays
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:2", "::2"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::102:304", "::102:304"},  // not IPv4-mapped: plain hex groups
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.in;
}

// glibc's formatter follows the same rules except that it writes ::a.b.c.d for addresses
// whose first six groups are zero; everywhere else both must agree.
TEST(IPv6TextTest, AgreesWithLibcOnRandomAddresses) {
  std::mt19937 rng(42);
  for (int n = 0; n < 20000; n++) {
    uint8_t a[16];
    for (auto& b : a) {
      // Mostly zero bytes so that runs of zero groups of every length appear.
      b = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : 0;
    }
    bool firstSixZero = true;
    for (int i = 0; i < 12; i++) firstSixZero &= a[i] == 0;
    if (firstSixZero) continue;
    char want[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a, want, sizeof want), nullptr);
    ASSERT_EQ(IPv6Text(a), want);
  }
}

}  // namespace
}  // namespace zurid::capture
