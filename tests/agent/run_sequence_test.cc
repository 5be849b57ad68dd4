/*
 * Checks two texts produced at start-up: the banner built from the settings, and the reported
 * configuration with credentials masked. Both are compared as exact strings, so a change in
 * wording or spacing fails here.
 */
#include "agent/run_sequence.h"

#include <gtest/gtest.h>

#include <string>

namespace zurid::agent {
namespace {

TEST(RunSequence, StartBannerNamesModeLimitsIPv6AndSubsampling) {
  struct Case {
    std::string ipv6Choice;
    bool supportIPv6;
    uint64_t subsampling;
    std::string expected;
  };
  const std::string head =
      "da-zurid-eduva version 1.6.706 (async/2) on host 42 starting, binding to [::1]:5432 ";
  const std::string tail = "maxConn=100 maxDigestSlots=50, ";
  const std::string peers = "sending to 127.0.0.1:8032 and https://api.example/api";
  // "auto" also shows what it resolved to, while an explicit choice shows just the result.
  // Subsampling is printed as a power, 3 as 2**3, and left out at 0.
  const Case cases[] = {
      {"auto", true, 0, head + "(IPv6 auto->enabled) " + tail + peers},
      {"auto", false, 0, head + "(IPv6 auto->disabled) " + tail + peers},
      {"false", false, 3, head + "(IPv6 disabled) " + tail + "subsampling 2**3, " + peers},
      {"true", true, 0, head + "(IPv6 enabled) " + tail + peers},
  };
  for (const auto& c : cases) {
    Settings s;
    ASSERT_TRUE(s.SupportIPV6Trilean.Set(c.ipv6Choice).has_value());
    s.SupportIPV6 = c.supportIPv6;
    s.captureSubsampling = c.subsampling;
    s.CaptureMode = "async";
    s.numProcs = 2;
    s.hostID = 42;
    s.rawBinding = "[::1]:5432";
    s.MaxConnections = 100;
    s.MaxQuerySlots = 50;
    s.apiUri = "https://api.example/api";
    EXPECT_EQ(StartBanner(s), c.expected);
  }
}

TEST(RunSequence, ReportedConfigurationMasksCredentials) {
  // The second argument names the keys to mask. Each character becomes one star, so the length
  // still shows: 7 for the token, 22 for the whole proxy address.
  const auto reported = ReportedConfig({{"api-token", "tok-123"},
                                        {"proxy-uri", "http://u:pw@proxy:3128"},
                                        {"max-conn", "8000"},
                                        {"binding", ""}},
                                       {"api-token", "proxy-uri"});
  EXPECT_EQ(reported.at("api-token"), "*******");
  EXPECT_EQ(reported.at("proxy-uri"), std::string(22, '*'));
  EXPECT_EQ(reported.at("max-conn"), "8000");
  // An empty value is kept as an entry; at() would throw if the key had been dropped.
  EXPECT_EQ(reported.at("binding"), "");
}

}  // namespace
}  // namespace zurid::agent
