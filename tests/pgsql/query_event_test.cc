// A query event used again for the next statement carries nothing of the one before.
#include <gtest/gtest.h>

#include "wire.h"

namespace zurid::pgsql {
namespace {

using namespace testing;

struct FixedText final : TextProducer {
  std::string text = "SELECT 1";
  const std::string& String() override { return text; }
  const std::string* IfBuilt() const override { return &text; }
};

TEST(QueryEvent, RecycledEqualsFresh) {
  QueryEvent fresh;
  for (const std::size_t textSize : {std::size_t{20}, std::size_t{4000}}) {
    QueryEvent e;
    e.query = 7;
    e.database = "sales";
    e.origin = "192.168.100.200:54321";
    e.user = "alice";
    e.verb = "select";
    e.action = QueryAction::Close;
    e.tags = {{"app", "web"}};
    e.digest = std::string(textSize, 'd');
    e.errors = "42P01";
    e.affectedRows = 3;
    e.warnings = 2;
    e.connectionId = 9;
    e.flags = kCursorOpFlag | 1;
    e.timestamp = At(5);
    e.duration = std::chrono::milliseconds(3);
    e.slow = true;
    e.SetText(std::string(textSize, 't'));
    auto producer = std::make_shared<FixedText>();
    e.SetUncookedText(producer);
    e.Recycle();
    EXPECT_EQ(Summary(e), Summary(fresh)) << textSize;
    EXPECT_EQ(e.flags, 0);
    EXPECT_FALSE(e.slow);
    EXPECT_EQ(e.UncookedText(), nullptr);
    EXPECT_EQ(producer.use_count(), 1);  // let go at once, not when the slot comes round
    EXPECT_TRUE(e.TextIsEmpty());
  }
}

}  // namespace
}  // namespace zurid::pgsql
