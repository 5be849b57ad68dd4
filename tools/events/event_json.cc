#include "event_json.h"

#include <fmt/format.h>

#include <array>

namespace zurid::events {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (at(i + k) & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// What a byte needs in a JSON string: 0 nothing, 1 an escape, 2 a UTF-8 check.
constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto cls = [&](std::size_t k) { return kByteClass[static_cast<unsigned char>(s[k])]; };
  for (std::size_t i = 0; i < s.size();) {
    // Runs that need nothing are copied whole.
    std::size_t run = i;
    while (run < s.size() && cls(run) == 0) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, sizeof esc);
      ++i;
      continue;
    }
    std::size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

void field(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(',');
  appendString(out, name);
  out.push_back(':');
  appendString(out, value);
}

template <class N>
void number(std::string& out, std::string_view name, N v) {
  out += ",\"";
  out += name;
  out += "\":";
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

}  // namespace

void AppendEventJson(std::string& out, const pgsql::QueryEvent& e) {
  fmt::format_int id(e.QueryID());
  out += "{\"query_id\":\"";
  out.append(id.data(), id.size());
  out += '"';
  field(out, "action", e.Action());
  field(out, "verb", e.Verb());
  field(out, "digest", e.Digest());
  field(out, "text", e.Text());
  field(out, "database", e.Database());
  field(out, "user", e.User());
  field(out, "origin", e.Origin());
  field(out, "connection_id", e.ConnectionId());
  number(out, "affected_rows", e.AffectedRows());
  number(out, "warnings", e.Warnings());
  field(out, "error", e.Error());
  out += e.IsCursorOp() ? ",\"cursor\":true" : ",\"cursor\":false";
  out += e.SlowQueryFlag() ? ",\"slow\":true" : ",\"slow\":false";
  number(out, "timestamp", e.Timestamp().time_since_epoch().count());
  number(out, "duration_ns", e.Duration().count());
  out += ",\"tags\":[";
  bool first = true;
  for (const auto& t : e.Tags()) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    appendString(out, t.Name);
    out.push_back(',');
    appendString(out, t.Value);
    out.push_back(']');
  }
  out += "]}\n";
}

}  // namespace zurid::events
