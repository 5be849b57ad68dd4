#pragma once
// Text forms shared with files, logs and the wire. The agent grew up printing values the way
// its first implementation's runtime did (quoted strings, shortest floats, durations such as
// "1h0m0s", bracketed lists, the long time form), and operators, configuration files and the
// aggregator already depend on those exact texts. They live here once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/error.h"

namespace zurid::util {

// Double-quoted form of s: printable UTF-8 is kept, \a \b \f \n \r \t \v \\ \" are escaped by
// name, other control bytes and invalid UTF-8 bytes as \xHH, other non-printable code points
// as \uHHHH or \UHHHHHHHH (lower-case hex).
std::string Quote(std::string_view s);

// Whether the code point counts as printable for Quote (letters, marks, digits, punctuation,
// symbols and the ASCII space; not controls, format characters, separators other than ' ',
// surrogates, private use or non-characters).
bool IsPrint(char32_t r);

// Shortest text that reads back as exactly v, in exponent form when the decimal exponent is
// below -4 or at least 6: 1 → "1", 0.5 → "0.5", 999999 → "999999", 1e6 → "1e+06",
// 8388608 → "8.388608e+06", 1e-5 → "1e-05". Infinities and NaN print "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);

// Shortest text that reads back as exactly v, never in exponent form: 1e6 → "1000000",
// 1e-5 → "0.00001", 0.25 → "0.25".
std::string FormatFloatPlain(double v);

// Duration text: "1h0m0s", "5s", "1.5s", "300ms", "1.5µs", "12ns", "-2m3s"; zero is "0s".
std::string FormatDuration(Duration d);

// Parses one or more signed decimal numbers each followed by a unit ("ns", "us", "µs", "ms",
// "s", "m", "h"), e.g. "300ms", "-1.5h", "2h45m"; "0" alone is zero. Errors:
// `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

// Words separated by single spaces inside brackets: {"a", "b"} → "[a b]", {} → "[]".
std::string FormatList(const std::vector<std::string>& items);

// Long UTC time form "2015-11-13 10:04:05.123456 +0000 UTC": the fraction of a second keeps
// nanosecond precision without trailing zeros and is left out when zero.
std::string FormatTimeLong(Time t);
// The same form in the process's local time zone.
std::string FormatTimeLongLocal(Time t);

}  // namespace zurid::util
