/*
 * Pins the exact text that the formatting and parsing helpers produce, mostly through tables of
 * input and expected output that one loop walks. Quoting, floats, durations, lists and times each
 * have their own test, and durations are also sent through formatting and back. The tables
 * concentrate on limits: broken UTF-8, the ends of the double and int64 ranges, and times before
 * the epoch.
 */
#include "util/text_forms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace zurid::util {
namespace {

using namespace std::chrono_literals;

TEST(TextForms, Quote) {
  struct Case {
    std::string in, want;
  };
  // The expected texts include the outer quotes. The input with a zero byte passes its length, 3,
  // because building a string from the bare literal would stop at that byte.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // é€😀 kept
      {"\xff\xc3", R"("\xff\xc3")"},                                                         // invalid UTF-8
      {"\xC0\x80", R"("\xc0\x80")"},                                                         // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                                                 // surrogate
      {"\xC2\xA0\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF", R"("\u00a0\u00ad\u200b\ufeff")"},
      {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBD", R"("\U000e0001\U0010fffd")"},
      {"\xC2\x80", R"("\u0080")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // an encoded U+FFFD is printable
      {"tab\there", R"("tab\there")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextForms, FloatForms) {
  // g is the form that may use an exponent, plain the one that never does for finite values. A
  // null plain skips that comparison; the two extremes are checked after the loop instead.
  struct Case {
    double v;
    const char* g;
    const char* plain;
  };
  // The switch to an exponent lies between 999999 and 1000000 at the top and between 0.0001 and
  // 0.00001 at the bottom. Where the shortest exact digits run out, the plain form fills up with
  // zeros, as in 12345678901234567000.
  const Case cases[] = {
      {0, "0", "0"},
      {1, "1", "1"},
      {0.5, "0.5", "0.5"},
      {360, "360", "360"},
      {999999, "999999", "999999"},
      {1000000, "1e+06", "1000000"},
      {8388608, "8.388608e+06", "8388608"},
      {0.00001, "1e-05", "0.00001"},
      {0.0001, "0.0001", "0.0001"},
      {123456.789, "123456.789", "123456.789"},
      {1e21, "1e+21", "1000000000000000000000"},
      {1e23, "1e+23", "100000000000000000000000"},
      {-2.5, "-2.5", "-2.5"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {100, "100", "100"},
      {12345678901234567890.0, "1.2345678901234567e+19", "12345678901234567000"},
      {1.7976931348623157e308, "1.7976931348623157e+308", nullptr},
      {5e-324, "5e-324", nullptr},
      {-0.0, "-0", "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf", "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    // Comparing text rather than numbers lets NaN and the sign of -0 be checked, since NaN equals
    // nothing and -0 equals 0.
    EXPECT_EQ(FormatFloat(c.v), c.g) << c.g;
    if (c.plain) {
      EXPECT_EQ(FormatFloatPlain(c.v), c.plain) << c.g;
    }
  }
  // The plain form of the extremes still reads back exactly.
  EXPECT_EQ(std::strtod(FormatFloatPlain(5e-324).c_str(), nullptr), 5e-324);
  // The largest double is about 1.8 times 10 to the 308th, so it has 309 digits before the point.
  EXPECT_EQ(FormatFloatPlain(1.7976931348623157e308).size(), 309u);
}

TEST(TextForms, FormatDuration) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // 5401500000000 ns is 5401.5 s: 3600 s make 1h, 1800 s make 30m and 1.5 s remain. The magnitude
  // of the int64 minimum is one more than the maximum, so it cannot simply be negated within
  // int64.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {300000000, "300ms"},
      {1000000000, "1s"},
      {5000000000, "5s"},
      {3600000000000, "1h0m0s"},
      {5401500000000, "1h30m1.5s"},
      {-123000000000, "-2m3s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want);
}

TEST(TextForms, ParseDuration) {
  struct Case {
    std::string in;
    int64_t ns;
    const char* err;  // nullptr: success
  };
  // Both the micro sign and the Greek letter mu are accepted for microseconds.
  // 9223372036854775808ns fits only with a minus sign, and 3000000h is 1.08e19 ns, beyond the
  // limit of about 9.22e18. Error texts quote the input in escaped form, as the last case shows.
  const Case cases[] = {
      {"300ms", 300000000, nullptr},
      {"1.5h", 5400000000000, nullptr},
      {"2h45m", 9900000000000, nullptr},
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"+5s", 5000000000, nullptr},
      {"-1m30s", -90000000000, nullptr},
      {"1.5\xC2\xB5s", 1500, nullptr},
      {"2\xCE\xBCs", 2000, nullptr},
      {"1us", 1000, nullptr},
      {"1.s", 1000000000, nullptr},
      {".5s", 500000000, nullptr},
      {"9223372036854775807ns", 9223372036854775807, nullptr},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min(), nullptr},
      {"", 0, R"(time: invalid duration "")"},
      {"x", 0, R"(time: invalid duration "x")"},
      {"5", 0, R"(time: missing unit in duration "5")"},
      {"5x", 0, R"(time: unknown unit "x" in duration "5x")"},
      {".s", 0, R"(time: invalid duration ".s")"},
      {"-", 0, R"(time: invalid duration "-")"},
      {"9223372036854775808ns", 0, R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", 0, R"(time: invalid duration "3000000h")"},
      {"1h\xff", 0, R"(time: unknown unit "h\xff" in duration "1h\xff")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    if (c.err) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().msg, c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().msg;
      EXPECT_EQ(r->count(), c.ns) << c.in;
    }
  }
}

TEST(TextForms, DurationRoundTrip) {
  // The last value is two hours and one nanosecond, negative, so the sign and the smallest
  // fraction must both survive.
  for (int64_t ns :
       {int64_t(1), int64_t(999), int64_t(1500), int64_t(86400000000000), int64_t(-7200000000001)}) {
    auto back = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), ns);
  }
}

TEST(TextForms, FormatList) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // Items are joined by single spaces without quoting, so "b c" looks like two items and the empty
  // one leaves only a trailing space.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

TEST(TextForms, FormatTimeLong) {
  // Seconds and nanoseconds are added: (-310435201, 1) becomes -310435200999999999 ns, which has
  // to be rounded down, not towards zero, to find the right second.
  auto at = [](int64_t secs, int64_t ns) { return Time(Duration(secs * 1000000000 + ns)); };
  // Trailing zeros of the fraction are dropped, and with no fraction the point goes too.
  EXPECT_EQ(FormatTimeLong(at(1447409045, 123456000)), "2015-11-13 10:04:05.123456 +0000 UTC");
  EXPECT_EQ(FormatTimeLong(at(1447409045, 0)), "2015-11-13 10:04:05 +0000 UTC");
  EXPECT_EQ(FormatTimeLong(at(0, 0)), "1970-01-01 00:00:00 +0000 UTC");
  // Before the epoch: 1960-02-29 23:59:59.000000001 (a leap day).
  EXPECT_EQ(FormatTimeLong(at(-310435201, 1)), "1960-02-29 23:59:59.000000001 +0000 UTC");
  EXPECT_EQ(FormatTimeLong(at(951782400, 500000000)), "2000-02-29 00:00:00.5 +0000 UTC");
}

}  // namespace
}  // namespace zurid::util
