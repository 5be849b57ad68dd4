// The events tool's JSON lines: every string escaped exactly, bad UTF-8 replaced byte by byte,
// whatever the position of a special byte relative to the eight-byte fast path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "event_json.h"

namespace {

using zurid::pgsql::QueryEvent;

std::string textJson(const std::string& text) {
  QueryEvent e;
  e.SetText(text);
  std::string out;
  zurid::events::AppendEventJson(out, e);
  const std::string key = "\"text\":";
  auto at = out.find(key) + key.size();
  return out.substr(at, out.find(",\"database\"") - at);
}

TEST(EventJson, EscapesAndReplacesBadUtf8) {
  const struct {
    std::string in, json;
  } cases[] = {
      {"", "\"\""},
      {"select 1", "\"select 1\""},
      {"select 'a\"b' \\ x", "\"select 'a\\\"b' \\\\ x\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("x\x01y\x1fz\x7f", 6), "\"x\\u0001y\\u001fz\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff end", "\"bad \xef\xbf\xbd end\""},
      {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(textJson(c.in), c.json) << c.in;
}

// A special byte at every offset of a long plain text, and a text made only of bytes that need
// six output bytes each (the most the writer reserves for).
TEST(EventJson, SpecialBytesAtEveryOffsetRoundTrip) {
  for (char special : {'"', '\\', '\n', '\x02', '\xff'}) {
    for (std::size_t pos = 0; pos < 40; ++pos) {
      std::string text(40, 'a');
      text[pos] = special;
      QueryEvent e;
      e.SetText(text);
      std::string out;
      zurid::events::AppendEventJson(out, e);
      ASSERT_EQ(out.back(), '\n');
      auto j = nlohmann::json::parse(out);
      std::string want = text;
      if (special == '\xff') want.replace(pos, 1, "\xef\xbf\xbd");
      EXPECT_EQ(j["text"].get<std::string>(), want) << pos;
    }
  }
  QueryEvent e;
  e.SetText(std::string(1000, '\x01'));
  std::string out;
  zurid::events::AppendEventJson(out, e);
  EXPECT_EQ(nlohmann::json::parse(out)["text"].get<std::string>(), std::string(1000, '\x01'));
}

}  // namespace
