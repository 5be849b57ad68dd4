/*
 * Writes arbitrary bytes as a JSON string in one pass. Each step looks at the byte at the current
 * position, picks an escape or a plain copy, and moves on by what it consumed; utf8Len decides
 * whether bytes from 0x80 up form a character.
 */
#include "json_out.h"

#include <cstdint>

namespace zurid::tools {
namespace {

// Length of the valid UTF-8 sequence at p (1-4), or 0 when the byte there does not start one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8Len(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  // Tests the bound before reading, so a sequence cut off by the end of the input counts as
  // invalid.
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms; 80 to BF are continuation
  // bytes and never start a character.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

// Appends to out without clearing it, quotes included.
void AppendJsonString(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  out.push_back('"');
  for (size_t k = 0; k < n;) {
    unsigned char c = p[k];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++k;
    } else if (c < 0x20) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++k;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++k;
    } else if (size_t len = utf8Len(p + k, n - k)) {
      out.append(reinterpret_cast<const char*>(p + k), len);
      k += len;
    } else {
      out += "\\udc";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++k;
    }
  }
  out.push_back('"');
}

}  // namespace zurid::tools
