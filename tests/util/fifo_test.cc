#include "util/fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace zurid::util {
namespace {

TEST(Fifo, KeepsOrderThroughDrainsAndCompaction) {
  Fifo<int> q;
  EXPECT_TRUE(q.empty());
  // Far more pushes than pops: the consumed prefix is compacted away along the way.
  int next = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 300; ++i) q.push_back(round * 300 + i);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(q.front(), next++);
      q.pop_front();
    }
  }
  EXPECT_EQ(q.size(), 50u * 100);
  auto it = std::find(q.begin(), q.end(), next + 10);
  q.pop_until(it);
  EXPECT_EQ(q.front(), next + 10);
  while (!q.empty()) q.pop_front();
  q.push_back(7);  // reused after draining
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front(), 7);
}

TEST(Fifo, APoppedValueLetsGoOfWhatItHoldsAtOnce) {
  Fifo<std::shared_ptr<int>> q;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  q.push_back(a);
  q.push_back(b);
  q.front() = a;  // writable in place
  q.pop_front();
  EXPECT_EQ(a.use_count(), 1);  // not kept until the queue drains
  EXPECT_EQ(b.use_count(), 2);
  q.pop_front();
  EXPECT_EQ(b.use_count(), 1);
}

}  // namespace
}  // namespace zurid::util
