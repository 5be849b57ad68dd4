/*
 * Turns option text into typed variables and back. The integer parsers share ParseMagnitude and
 * differ in how they treat sign and limits. The Set methods of the bool, float and duration values
 * parse first, then write the variable even on failure, when it becomes false or zero, and report
 * the error last. The word choice and the word list hold their own data: a rejected word leaves
 * the old choice in place, while a rejected list ends up empty.
 */
#include "config/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/text_forms.h"

namespace zurid::config {
namespace {

util::Error NumError(const char* fn, std::string_view s, const char* what) {
  return util::Error(std::string("strconv.") + fn + ": parsing " + util::Quote(s) + ": " + what);
}
constexpr const char* kSyntax = "invalid syntax";
constexpr const char* kRange = "value out of range";

// Digits of s in the base its prefix selects; returns false on a syntax error and sets
// overflow when the magnitude does not fit in 64 bits.
bool ParseMagnitude(std::string_view s, int base, uint64_t& out, bool& overflow) {
  // A non-zero base is used as given, so with base 10 "010" is ten and "0x1F" fails at the 'x'.
  // With base 0, "0x1F" is 31, "010" is 8, and a lone "0" is decimal, since both prefix tests need
  // two characters.
  if (base != 0) {
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  } else {
    base = 10;
  }
  // Catches empty text, a bare sign from ParseInt, and "0x" with nothing after it.
  if (s.empty()) return false;
  out = 0;
  overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    // Digits after an overflow are still checked, so a bad character further on gives a syntax
    // error, not a range error.
    if (overflow) continue;
    // Tested before multiplying, since the product would wrap. In base 10, with out at
    // 1844674407370955161, a digit 5 still fits and a 6 overflows.
    if (out > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / uint64_t(base)) {
      overflow = true;
      continue;
    }
    out = out * uint64_t(base) + uint64_t(d);
  }
  return true;
}

}  // namespace

util::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(NumError("ParseBool", s, kSyntax));
}

util::Result<uint64_t> ParseUint(std::string_view s, int bits, int base) {
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseMagnitude(s, base, v, overflow)) return std::unexpected(NumError("ParseUint", s, kSyntax));
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 32 bits give 4294967295.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  if (overflow || v > max) return std::unexpected(NumError("ParseUint", s, kRange));
  return v;
}

util::Result<int64_t> ParseInt(std::string_view s, int bits, int base) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseMagnitude(body, base, v, overflow)) return std::unexpected(NumError("ParseInt", s, kSyntax));
  // The negative side reaches one further: with 32 bits the cutoff is 2147483648, so -2147483648
  // passes and 2147483648 is out of range.
  uint64_t cutoff = uint64_t(1) << (bits - 1);
  if (overflow || (!neg && v >= cutoff) || (neg && v > cutoff)) {
    return std::unexpected(NumError("ParseInt", s, kRange));
  }
  // Negated in unsigned arithmetic, because the magnitude 2^63 has no positive int64_t; it wraps
  // to itself and casts to the minimum.
  return neg ? static_cast<int64_t>(uint64_t(0) - v) : static_cast<int64_t>(v);
}

util::Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars would take "nan(...)" and a second sign; neither is a number here.
  if (body.empty() || body[0] == '+' || body[0] == '-' || body.find('(') != std::string_view::npos) {
    return std::unexpected(NumError("ParseFloat", s, kSyntax));
  }
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (res.ptr != body.data() + body.size() || res.ec == std::errc::invalid_argument) {
    return std::unexpected(NumError("ParseFloat", s, kSyntax));
  }
  // from_chars gives the same code for too large and too small and leaves v untouched, so strtod
  // tells them apart: "1e400" gives infinity, "1e-400" gives 0.
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest representable value; overflow is an error.
    v = std::strtod(std::string(body).c_str(), nullptr);
    if (std::isinf(v)) return std::unexpected(NumError("ParseFloat", s, kRange));
  }
  return neg ? -v : v;
}

util::Result<void> BoolValue::Set(std::string_view text) {
  auto r = ParseBool(text);
  *p_ = r.value_or(false);
  if (!r) return std::unexpected(r.error());
  return {};
}

util::Result<void> FloatValue::Set(std::string_view text) {
  auto r = ParseFloat(text);
  *p_ = r.value_or(0.0);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string FloatValue::String() const { return util::FormatFloat(*p_); }

util::Result<void> DurationValue::Set(std::string_view text) {
  auto r = util::ParseDuration(text);
  *p_ = r.value_or(util::Duration(0));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string DurationValue::String() const {
  if (p_->count() == 0) return "0";
  return util::FormatDuration(*p_);
}

util::Result<void> StringChoose::Set(std::string_view text) {
  for (const auto& w : options) {
    if (w == text) {
      choice = w;
      return {};
    }
  }
  return util::Fail("value not allowed");
}

StringChoose NewStringChoose(std::string def, const std::vector<std::string>& words) {
  StringChoose c;
  c.options.push_back(def);
  for (const auto& w : words) {
    // Keeps the default listed once, at the front; repeats among the other words stay.
    if (w != def) c.options.push_back(w);
  }
  c.choice = std::move(def);
  return c;
}

util::Result<void> StringSlice::Set(std::string_view text) {
  items.clear();
  size_t start = 0;
  // For "a,,b" the empty piece at 2 is skipped; the last piece sets comma to the size, 4, so start
  // becomes 5 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items.empty()) return util::Fail("empty list");
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace zurid::config
