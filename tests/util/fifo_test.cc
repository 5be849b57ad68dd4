#include "util/fifo.h"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace zurid::util
