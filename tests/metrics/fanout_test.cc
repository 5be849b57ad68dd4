#include "metrics/fanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "log/log.h"

namespace zurid::metrics {
namespace {

using namespace std::chrono_literals;

// Waits a bounded time so that a fault shows as a failure, not a hung test.
std::optional<int> recvSoon(util::Chan<int>& c) {
  return c.recv_until(std::chrono::steady_clock::now() + 5s);
}

TEST(FanOut, EveryOutputGetsEveryEventInOrderAndIsClosedAfterTheInput) {
  auto in = std::make_shared<util::Chan<int>>(8);
  auto f = FanOut(in, 3, 8, false);
  ASSERT_EQ(f.outputs.size(), 3u);
  for (int i = 1; i <= 5; ++i) in->send(i);
  in->close();
  f.task.join();
  for (auto& out : f.outputs) {
    EXPECT_EQ(out->capacity(), 8u);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(out->recv(), i);
    EXPECT_EQ(out->recv(), std::nullopt) << "output not closed";
  }
}

TEST(FanOut, WithoutBlockingAFullOutputMissesTheEventButTheOtherStillGetsIt) {
  log::ScopedCapture logs(log::DEBUG);
  util::Chan<int> in(8);
  std::vector<std::shared_ptr<util::Chan<int>>> outs{std::make_shared<util::Chan<int>>(1),
                                                     std::make_shared<util::Chan<int>>(8)};
  outs[0]->send(0);  // the sampler's queue is already full
  for (int i = 1; i <= 3; ++i) in.send(i);
  in.close();
  runFanOut(in, outs, false);

  EXPECT_EQ(outs[0]->recv(), 0);
  EXPECT_EQ(outs[0]->recv(), std::nullopt);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(outs[1]->recv(), i);
  EXPECT_EQ(logs.Count("Fanout did not write to channel!"), 3u);
}

TEST(FanOut, BlockingWaitsForRoomAndLosesNothing) {
  auto in = std::make_shared<util::Chan<int>>(16);
  auto f = FanOut(in, 2, 1, true);
  for (int i = 1; i <= 10; ++i) in->send(i);
  in->close();
  // With room for one event per output, the forwarder can only progress as both are read.
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(recvSoon(*f.outputs[0]), i);
    EXPECT_EQ(recvSoon(*f.outputs[1]), i);
  }
  EXPECT_EQ(recvSoon(*f.outputs[0]), std::nullopt);
  EXPECT_EQ(recvSoon(*f.outputs[1]), std::nullopt);
}

}  // namespace
}  // namespace zurid::metrics
