#include "digest/redact.h"

#include <algorithm>
#include <vector>

namespace zurid::digest {
namespace {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool identStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool identChar(unsigned char c) { return identStart(c) || (c >= '0' && c <= '9') || c == '$'; }

bool mentionsPassword(std::string_view s) {
  constexpr std::string_view kWord = "password";
  if (s.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= s.size(); ++i) {
    if (lower(s[i]) != 'p') continue;
    std::size_t k = 1;
    while (k < kWord.size() && lower(s[i + k]) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

// End (one past) of a '...' literal whose opening quote is at `open`; backslashes escape when
// `escapes` is set. s.size() when it is not closed.
std::size_t quotedEnd(std::string_view s, std::size_t open, bool escapes) {
  std::size_t i = open + 1;
  while (i < s.size()) {
    if (escapes && s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '\'') {
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

// The dollar-quote tag at i ("$$" or "$tag$"), or empty when there is none (a parameter "$1").
std::string_view dollarTag(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '$') return {};
  std::size_t j = i + 1;
  if (j < s.size() && identStart(static_cast<unsigned char>(s[j]))) {
    while (j < s.size() && identChar(static_cast<unsigned char>(s[j])) && s[j] != '$') ++j;
  }
  if (j < s.size() && s[j] == '$') return s.substr(i, j + 1 - i);
  return {};
}

std::size_t dollarEnd(std::string_view s, std::size_t open, std::string_view tag) {
  const auto close = s.find(tag, open + tag.size());
  return close == std::string_view::npos ? s.size() : close + tag.size();
}

// Skips white space and comments from i; returns where the next token starts.
std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      const auto nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      int depth = 1;  // block comments nest
      i += 2;
      while (i < s.size() && depth > 0) {
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else {
      break;
    }
  }
  return i;
}

// When a string constant starts at i: its end (one past). Plain '...' is read both ways (the
// server's standard_conforming_strings is not known here) and the longer reading wins.
std::optional<std::size_t> literalAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const char c = s[i];
  if (c == '\'') return std::max(quotedEnd(s, i, false), quotedEnd(s, i, true));
  if ((c == 'e' || c == 'E') && i + 1 < s.size() && s[i + 1] == '\'') return quotedEnd(s, i + 1, true);
  if ((c == 'u' || c == 'U') && i + 2 < s.size() && s[i + 1] == '&' && s[i + 2] == '\'')
    return quotedEnd(s, i + 2, false);
  if (auto tag = dollarTag(s, i); !tag.empty()) return dollarEnd(s, i, tag);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RedactPasswords(std::string_view s) {
  if (!mentionsPassword(s)) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // literals to replace
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t next = skipSpace(s, i);
    if (next != i) {
      i = next;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (auto end = literalAt(s, i)) {
      i = *end;
    } else if (c == '"') {
      const auto close = s.find('"', i + 1);  // a doubled "" reads as two quoted identifiers: the same skip
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else if (identStart(c)) {
      std::size_t j = i;
      while (j < s.size() && identChar(static_cast<unsigned char>(s[j]))) ++j;
      const std::string_view word = s.substr(i, j - i);
      i = j;
      if (word.size() != 8 || !mentionsPassword(word)) continue;
      const std::size_t at = skipSpace(s, i);
      if (auto end = literalAt(s, at)) {
        spans.emplace_back(at, *end);
        i = *end;
      }
    } else if (c >= '0' && c <= '9') {
      while (i < s.size() && identChar(static_cast<unsigned char>(s[i]))) ++i;  // 12abc is no keyword
    } else {
      ++i;
    }
  }
  if (spans.empty()) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (const auto& [a, b] : spans) {
    out.append(s.substr(from, a - from));
    out.append(kRedacted);
    // A quote right behind would join the replacement into one longer literal when read again.
    if (b < s.size() && s[b] == '\'') out.push_back(' ');
    from = b;
  }
  out.append(s.substr(from));
  return out;
}

std::string Redacted(std::string_view sql) {
  auto r = RedactPasswords(sql);
  return r ? std::move(*r) : std::string(sql);
}

}  // namespace zurid::digest
