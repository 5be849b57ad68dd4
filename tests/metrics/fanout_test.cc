/*
 * Checks PassOn, which moves a batch into a bounded channel and leaves the caller's batch empty,
 * whether it was queued or missed. The flag chooses between waiting for room and giving up when
 * the channel is full.
 */
#include "metrics/fanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log/log.h"

namespace zurid::metrics {
namespace {

using namespace std::chrono_literals;

TEST(PassOn, TheBatchArrivesWholeAndInOrderAndIsLeftEmpty) {
  util::Chan<Batch<int>> out(2);
  Batch<int> b{1, 2, 3};
  PassOn(out, b, false);
  EXPECT_TRUE(b.empty());
  PassOn(out, b, false);  // an empty batch is not queued
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.recv(), (Batch<int>{1, 2, 3}));
}

TEST(PassOn, WithoutBlockingAFullQueueMissesTheBatchAndEachEventIsLogged) {
  log::ScopedCapture logs(log::DEBUG);
  util::Chan<Batch<int>> out(1);
  // The first batch fills the only slot, so the second's three events give three log lines.
  Batch<int> first{0}, second{1, 2, 3};
  PassOn(out, first, false);
  PassOn(out, second, false);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(out.recv(), (Batch<int>{0}));
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(logs.Count("Fanout did not write to channel!"), 3u);
}

TEST(PassOn, BlockingWaitsForRoomAndLosesNothing) {
  util::Chan<Batch<int>> out(1);
  std::thread producer([&] {
    for (int i = 0; i < 10; ++i) {
      Batch<int> b{i};
      PassOn(out, b, true);
    }
    // Ends the receive loop once the queue is drained, without waiting out its deadline.
    out.close();
  });
  int next = 0;
  while (auto b = out.recv_until(std::chrono::steady_clock::now() + 5s)) EXPECT_EQ(b->front(), next++);
  producer.join();
  EXPECT_EQ(next, 10);
}

}  // namespace
}  // namespace zurid::metrics
