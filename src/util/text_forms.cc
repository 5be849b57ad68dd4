/*
 * Writes strings, floats, durations, lists and times as fixed texts, and reads durations back.
 * Quote walks its input one decoded code point at a time and lets IsPrint choose between copying
 * and escaping. Both float formats take their digits from ShortestDigits and differ only in when
 * they use an exponent. Durations are handled as unsigned nanosecond magnitudes with the sign kept
 * apart, so that the most negative value can be printed and parsed. The functions share only
 * constant tables, so no order of calls matters.
 */
#include "util/text_forms.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace zurid::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the front of s. Invalid, overlong, surrogate and
// out-of-range encodings give (kRuneError, 1), like the decoder the texts were defined with.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up. The first
  // byte is read without a length check, so s must not be empty.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // have a one-byte form.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) return {char32_t(c0 & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = char32_t(c0 & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // The lower bound rejects overlong forms: E0 80 80 would decode to 0. The second test rejects
    // surrogates.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    return {kRuneError, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r =
        char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  // Width 1 makes the caller step over just the bad byte and try again at the next. A genuine
  // U+FFFD in the text comes back with width 3, which is how Quote tells the two apart.
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// Writes exactly `digits` digits, highest first, with leading zeros; higher bits of v that do not
// fit are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Code points that are not printable: controls, format characters, separators other than the
// ASCII space, surrogates, private use, non-characters. Unassigned code points outside these
// ranges count as printable (a table of every assigned code point is not worth its size here).
struct Range {
  char32_t lo, hi;
};
// Both bounds are inclusive. The ranges must stay in ascending order without overlap, because
// IsPrint searches them by halving.
constexpr Range kNonPrint[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0378, 0x0379},    {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// Shortest round-trip digits of |v| and the decimal exponent of the first digit:
// 8388608 → ("8388608", 6), 0.00001 → ("1", -5). v must be finite.
struct Digits {
  std::string digits;
  int exp = 0;
};
// The sign is discarded here, so callers add it from signbit. Zero gives ("0", 0).
Digits ShortestDigits(double v) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf.data(), res.ptr - buf.data());
  Digits d;
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  // The exponent text has a sign and may have a leading zero, such as "+06", which atoi accepts.
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  return d;
}

// With dp = exp + 1, ("15", 0) has dp 1 and gives "1.5"; ("1", 6) has dp 7 and is padded to
// "1000000"; ("1", -5) has dp -4 and gives "0.", four zeros and "1".
std::string FixedFromDigits(const Digits& d) {
  // Decimal point after dp digits; pad with zeros on either side as needed.
  int dp = d.exp + 1;
  int nd = static_cast<int>(d.digits.size());
  std::string out;
  if (dp <= 0) {
    out.push_back('0');
  } else {
    for (int i = 0; i < dp; ++i) out += i < nd ? d.digits[i] : '0';
  }
  if (nd > dp) {
    out += '.';
    for (int i = dp; i < 0; ++i) out += '0';
    out.append(d.digits, std::max(dp, 0));
  }
  return out;
}

// Must run before ShortestDigits, which relies on finite input to find digits and an exponent.
std::optional<std::string> NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return std::nullopt;
}

// Unlike Quote, this knows no UTF-8 and no named escapes: "µ" becomes \xc2\xb5 and a newline \x0a.
std::string TimeQuote(std::string_view s) {
  // The duration parser quotes its input byte-wise: non-ASCII and control bytes as \xHH.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  if (r > 0x10FFFF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
  // Halving search over [lo, hi): a range that contains r means not printable, and running out of
  // ranges means printable.
  size_t lo = 0, hi = std::size(kNonPrint);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kNonPrint[mid].hi < r) {
      lo = mid + 1;
    } else if (kNonPrint[mid].lo > r) {
      hi = mid;
    } else {
      return false;
    }
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // The raw byte is written, not the replacement character, so the text still shows which byte
    // was invalid.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (IsPrint(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (auto nf = NonFinite(v)) return *nf;
  Digits d = ShortestDigits(v);
  // signbit also sees the sign of negative zero, which prints as "-0"; a comparison with 0 would
  // lose it.
  std::string out = std::signbit(v) ? "-" : "";
  // The exponent is that of the shortest digits: 0.0001 has -4 and stays fixed, 0.00001 has -5 and
  // becomes "1e-05".
  if (d.exp < -4 || d.exp >= 6) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += d.exp < 0 ? "e-" : "e+";
    int e = std::abs(d.exp);
    // The exponent has at least two digits: "1e+06", but "1e+100".
    if (e < 10) out += '0';
    out += std::to_string(e);
    return out;
  }
  return out + FixedFromDigits(d);
}

std::string FormatFloatPlain(double v) {
  if (auto nf = NonFinite(v)) return *nf;
  std::string sign = std::signbit(v) ? "-" : "";
  return sign + FixedFromDigits(ShortestDigits(v));
}

std::string FormatDuration(Duration d) {
  // Built from the end, as the digits come out lowest first.
  std::array<char, 32> buf{};
  size_t w = buf.size();
  int64_t n = d.count();
  // Negating in unsigned arithmetic keeps the most negative count valid, whose magnitude does not
  // fit int64_t.
  uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  auto put = [&](char c) { buf[--w] = c; };
  // Takes the lowest `prec` decimal digits off u and leaves the whole part in it. Zeros are
  // skipped until the first nonzero digit, so 1500000000 with prec 9 writes ".5" and leaves 1, and
  // an all-zero fraction writes no dot.
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = u % 10;
      print = print || digit != 0;
      if (print) put(char('0' + digit));
      u /= 10;
    }
    if (print) put('.');
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      put('0');
      return;
    }
    while (v > 0) {
      put(char('0' + v % 10));
      v /= 10;
    }
  };
  constexpr uint64_t kSecond = 1000000000;
  // Below one second the unit is chosen so that the whole part is not zero: 1500 ns takes prec 3
  // and becomes "1.5µs".
  if (u < kSecond) {
    put('s');
    int prec = 0;
    if (u == 0) {
      put('0');
      return std::string(buf.data() + w, buf.size() - w);
    } else if (u < 1000) {
      put('n');
    } else if (u < 1000000) {
      prec = 3;
      put('\xB5');  // "µ" in UTF-8, written back to front
      put('\xC2');
    } else {
      prec = 6;
      put('m');
    }
    frac(prec);
    integer(u);
  } else {
    put('s');
    frac(9);
    // Once a larger unit is present the smaller ones are written even when zero: 3600 s gives
    // "0s", then "0m", then "1h", read as "1h0m0s".
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      put('m');
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        put('h');
        integer(u);
      }
    }
  }
  if (n < 0) put('-');
  return std::string(buf.data() + w, buf.size() - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  // 2^63 is the magnitude of the most negative Duration. It is allowed while parsing and refused
  // at the end for a positive result.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  // The sign is read once and applies to the whole sum: "-1h30m" is minus ninety minutes.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Testing before the multiplication keeps v * 10 plus a digit within 64 bits, so the exact
      // limit check after it can be trusted.
      if (v > kMax / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Fraction digits beyond what f can hold are still consumed but ignored: extra precision
        // is no error, unlike too large a whole part.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the dot are enough: ".5s" and "1.s" parse, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so "1h 2m" fails with the unknown unit "h ".
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ull * 1000000000;
    else if (u == "h")
      unit = 3600ull * 1000000000;
    else
      return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half of 3600000000000 ns is added to v. What is left
      // below a nanosecond is cut off.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Subtracting in unsigned arithmetic lets a total of 2^63 become the most negative value without
  // signed overflow.
  if (neg) return Duration(int64_t(uint64_t(0) - total));
  if (total > kMax - 1) return invalid();
  return Duration(int64_t(total));
}

// Items are copied without quoting, so {"a b"} and {"a", "b"} give the same text.
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

namespace {

// "2006-01-02 15:04:05.999999999 -0700 MST": trailing zeros of the fraction dropped, and the
// dot with them when the fraction is zero.
std::string formatLong(Time t, bool local) {
  int64_t ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns
  // this borrows a second: secs is -1 and frac 999999999, giving 23:59:59.999999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and then
    // "005". Since frac is not zero, the trimming stops at a nonzero digit.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  if (!local) return out + " +0000 UTC";
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  // The sign is already saved, and hours and minutes need a positive offset: 19800 seconds gives
  // "+0530", -12600 gives "-0330".
  if (off < 0) off = -off;
  return out +
         fmt::format(" {}{:02}{:02} {}", sign, off / 3600, off % 3600 / 60, tm.tm_zone ? tm.tm_zone : "");
}

}  // namespace

std::string FormatTimeLong(Time t) { return formatLong(t, false); }
std::string FormatTimeLongLocal(Time t) { return formatLong(t, true); }

}  // namespace zurid::util
