#include "util/ring_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zurid::util {
namespace {

// Pushes and pops in an uneven rhythm so that the ring wraps, and grows while wrapped, checked
// against a plain deque after every step. Strings longer than the small-string buffer make a
// value that is lost, doubled or freed twice show under the sanitizers.
TEST(RingQueue, KeepsOrderWhileWrappingAndGrowingUpToItsBound) {
  for (const std::size_t capacity : {1u, 3u, 16u, 17u, 100u}) {
    SCOPED_TRACE(capacity);
    RingQueue<std::string> q(capacity);
    std::deque<std::string> model;
    int next = 0;
    for (int round = 0; round < 40; ++round) {
      const int pushes = 1 + (round * 7) % 23, pops = (round * 5) % 19;
      for (int i = 0; i < pushes && !q.full(); ++i) {
        std::string v = "value number " + std::to_string(next++) + " with room for no small buffer";
        model.push_back(v);
        q.push_back(std::move(v));
      }
      ASSERT_LE(q.size(), capacity);
      for (int i = 0; i < pops && !q.empty(); ++i) {
        ASSERT_EQ(q.front(), model.front());
        q.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(q.size(), model.size());
    }
    EXPECT_EQ(q.full(), q.size() == capacity);
    std::vector<std::string> rest{"held before"};
    q.move_all_to(rest);
    EXPECT_TRUE(q.empty());
    ASSERT_EQ(rest.size(), model.size() + 1);
    for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(rest[i + 1], model[i]);
  }
}

// A queue lets go of a value as it leaves, and of whatever it still holds when it goes.
TEST(RingQueue, ReleasesValuesWhenPoppedClearedOrDestroyed) {
  auto v = std::make_shared<int>(1);
  {
    RingQueue<std::shared_ptr<int>> q(4);
    q.push_back(v);
    q.push_back(v);
    EXPECT_EQ(v.use_count(), 3);
    q.pop_front();
    EXPECT_EQ(v.use_count(), 2);
    q.clear();
    EXPECT_EQ(v.use_count(), 1);
    q.push_back(v);
    q.push_back(v);
  }
  EXPECT_EQ(v.use_count(), 1);
}

}  // namespace
}  // namespace zurid::util
