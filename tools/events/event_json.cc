/*
 * Turns one query event into a line of JSON at the end of a string that may already hold earlier
 * lines. AppendEventJson adds up the bytes of the strings it will write, grows the output once to
 * the worst case, and lets an Out cursor write through a bare pointer with no bounds checks before
 * the string is cut to the length used. Runs of ordinary text are copied eight bytes at a time
 * when plainWord accepts them; the rest goes through the escapes or utf8Len, one character at a
 * time.
 */
#include "event_json.h"

#include <fmt/format.h>

#include <cstring>

namespace zurid::events {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the text counts as invalid, and this test keeps the loop
  // below from reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (at(i + k) & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates. C0 80 decodes to 0, below 0x80,
  // and ED A0 80 decodes to 0xD800, so both return 0, while E2 82 AC gives 0x20AC and returns 3.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// True when none of the eight bytes needs escaping or a UTF-8 check: no control character,
// no '"', no '\\', nothing at or above 0x80 (the usual zero-byte tests, exact for the word).
bool plainWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto hasZero = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // A byte below 0x20 borrows and gets its high bit set: 0x1F - 0x20 leaves 0xFF, but 0x41 - 0x20
  // leaves 0x21. A borrow can also mark the byte above, but only when a lower byte really matched,
  // so the answer for the whole word stays right.
  const uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below20 | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'))) == 0;
}

// Writes into memory reserved beforehand: every JSON string costs at most six output bytes
// per input byte ("\u001f"), so the caller sizes the buffer once per event.
struct Out {
  char* p;

  void raw(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void ch(char c) { *p++ = c; }

  void str(std::string_view s) {
    ch('"');
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
      // After a rejected word, one character is handled below and the test is tried again from the
      // next position. Fewer than eight remaining bytes always take the slow path, so the load
      // never passes the end.
      if (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (plainWord(w)) {
          std::memcpy(p, &w, 8);
          p += 8, i += 8;
          continue;
        }
      }
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ch(static_cast<char>(c));
        ++i;
        continue;
      }
      switch (c) {
        case '"':
          raw("\\\"");
          ++i;
          continue;
        case '\\':
          raw("\\\\");
          ++i;
          continue;
        case '\n':
          raw("\\n");
          ++i;
          continue;
        case '\r':
          raw("\\r");
          ++i;
          continue;
        case '\t':
          raw("\\t");
          ++i;
          continue;
        default:
          break;
      }
      if (c < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        raw({esc, sizeof esc});
        ++i;
        continue;
      }
      const std::size_t len = utf8Len(s, i);
      if (len == 0) {
        // Three output bytes for one input byte, within the six reserved. Stepping by one lets the
        // scan pick up again at the next valid character; a trailing E2 82 gives two replacements.
        raw("\xEF\xBF\xBD");
        ++i;
      } else {
        raw(s.substr(i, len));
        i += len;
      }
    }
    ch('"');
  }

  // Starts with a comma, so it cannot write the first member of the object.
  void field(std::string_view name, std::string_view value) {
    ch(',');
    str(name);
    ch(':');
    str(value);
  }

  // The name is copied without escaping, so it must be plain text such as the literals passed
  // below.
  template <class N>
  void number(std::string_view name, N v) {
    raw(",\"");
    raw(name);
    raw("\":");
    fmt::format_int f(v);
    raw({f.data(), f.size()});
  }
};

}  // namespace

void AppendEventJson(std::string& out, const pgsql::QueryEvent& e) {
  const std::string_view text = e.Text();
  const std::string connId = e.ConnectionId();
  std::size_t strings = ActionText(e.Action()).size() + e.Verb().size() + e.Digest().size() + text.size() +
                        e.Database().size() + e.User().size() + e.Origin().size() + connId.size() +
                        e.Error().size();
  // The 8 covers the two brackets, four quotes and two commas that a tag can cost.
  for (const auto& t : e.Tags()) strings += t.Name.size() + t.Value.size() + 8;
  // Names, punctuation, five numbers of at most 20 digits, two booleans: well under 512.
  const std::size_t worst = 512 + 6 * strings;
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + worst, [&](char* buf, std::size_t) {
    Out o{buf + old};
    fmt::format_int id(e.QueryID());
    // Written as a string, so readers that keep JSON numbers as doubles cannot round a large id.
    o.raw("{\"query_id\":\"");
    o.raw({id.data(), id.size()});
    o.ch('"');
    o.field("action", ActionText(e.Action()));
    o.field("verb", e.Verb());
    o.field("digest", e.Digest());
    o.field("text", text);
    o.field("database", e.Database());
    o.field("user", e.User());
    o.field("origin", e.Origin());
    o.field("connection_id", connId);
    o.number("affected_rows", e.AffectedRows());
    o.number("warnings", e.Warnings());
    o.field("error", e.Error());
    o.raw(e.IsCursorOp() ? ",\"cursor\":true" : ",\"cursor\":false");
    o.raw(e.SlowQueryFlag() ? ",\"slow\":true" : ",\"slow\":false");
    o.number("timestamp", e.Timestamp().time_since_epoch().count());
    o.number("duration_ns", e.Duration().count());
    o.raw(",\"tags\":[");
    bool first = true;
    for (const auto& t : e.Tags()) {
      if (!first) o.ch(',');
      first = false;
      o.ch('[');
      o.str(t.Name);
      o.ch(',');
      o.str(t.Value);
      o.ch(']');
    }
    o.raw("]}\n");
    // The returned length becomes the size of the string, dropping the unused part of the reserve.
    return static_cast<std::size_t>(o.p - buf);
  });
}

}  // namespace zurid::events
