#pragma once
// Small text helpers shared by the option and binding syntaxes, the decoder and the metric
// names. ASCII only on purpose: the wire's keywords and names are compared byte for byte, and
// locale-dependent classification would make the same bytes mean different things on
// different hosts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zurid::util {

// Splits at every separator, keeping empty pieces (callers decide what an empty piece means).
inline std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Hexadecimal of at most `max` leading bytes, two digits a byte.
enum class HexCase : uint8_t { Lower, Upper };
inline std::string HexPrefix(std::span<const uint8_t> b, std::size_t max = SIZE_MAX,
                             HexCase hc = HexCase::Lower) {
  const char* digits = hc == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string s;
  const std::size_t n = b.size() < max ? b.size() : max;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[b[i] >> 4]);
    s.push_back(digits[b[i] & 15]);
  }
  return s;
}

// One dot-free, lower-case metric-name component from free text: a-z, 0-9 and '?' are kept,
// A-Z lower-cased, every other byte becomes one '_' (none at the start, none doubled). Never
// longer than the input; an input of only separators gives "" (callers treat it as no name).
std::string ScrubMetricNameComponent(std::string_view s);

// Standard base64 with padding, as JSON carries bytes.
std::string Base64Encode(std::string_view in);
// Lenient: characters outside the alphabet (padding included) are passed over.
std::string Base64Decode(std::string_view in);

}  // namespace zurid::util
