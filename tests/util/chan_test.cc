#include "util/chan.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <deque>
#include <thread>
#include <vector>

#include "util/deadline.h"

using namespace zurid::util;
using namespace std::chrono_literals;

TEST(Chan, TrySendDropsWhenFullAndCloseDrains) {
  Chan<int> c(2);
  EXPECT_TRUE(c.try_send(1));
  EXPECT_TRUE(c.try_send(2));
  EXPECT_FALSE(c.try_send(3));
  c.close();
  EXPECT_FALSE(c.send(4));
  EXPECT_EQ(c.recv(), 1);
  EXPECT_EQ(c.recv(), 2);
  EXPECT_EQ(c.recv(), std::nullopt);
}

TEST(Chan, RecvUntilTellsTimeoutFromClosed) {
  Chan<int> c(1);
  RecvStatus st{};
  EXPECT_EQ(c.recv_until(SysClock::now() + 1ms, &st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::Timeout);
  c.try_send(7);
  EXPECT_EQ(c.recv_until(SysClock::now() + 1s, &st), 7);
  EXPECT_EQ(st, RecvStatus::Value);
  c.close();
  EXPECT_EQ(c.recv_until(SysClock::now() + 1s, &st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::Closed);
}

// A periodic consumer waiting for its tick wakes on close, takes nothing, and does not swallow
// the wake-up a send owes a real receiver. Both are made to wait before the send, the periodic
// one first, in several rounds: a shared wake-up lands on the first waiter often enough to show.
TEST(Chan, WaitClosedUntilWakesOnCloseOnly) {
  {
    Chan<int> c(4);
    EXPECT_FALSE(c.wait_closed_until(SysClock::now() + 1ms));
  }
  for (int round = 0; round < 20; round++) {
    Chan<int> c(4);
    std::optional<int> got;
    bool woken = false;  // by the send, not by the receiver's own deadline
    std::thread waiter([&] { EXPECT_TRUE(c.wait_closed_until(SysClock::now() + 1h)); });
    std::this_thread::sleep_for(1ms);
    std::thread receiver([&] {
      const auto deadline = SysClock::now() + 3s;
      got = c.recv_until(deadline);
      woken = SysClock::now() < deadline;
    });
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.try_send(5));
    receiver.join();
    EXPECT_EQ(got, 5);
    EXPECT_TRUE(woken) << "round " << round;
    c.close();
    waiter.join();
    if (!woken) break;
  }
}

TEST(Chan, SendWaitsForRoomAndKeepsOrderAcrossThreads) {
  Chan<int> c(3);
  std::thread producer([&] {
    for (int i = 0; i < 1000; i++) c.send(i);
    c.close();
  });
  std::vector<int> got;
  while (auto v = c.recv()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; i++) EXPECT_EQ(got[i], i);
}

TEST(Chan, TryRecvAllTakesEverythingInOrderAndFreesWaitingSenders) {
  Chan<int> c(4);
  std::deque<int> out{-1};
  EXPECT_EQ(c.try_recv_all(out), 0u);
  std::thread producer([&] {
    for (int i = 0; i < 2000; i++) c.send(i);  // waits whenever the queue is full
    c.close();
  });
  std::vector<int> got;
  while (!c.closed() || c.size() > 0) {
    out.clear();
    if (c.try_recv_all(out) == 0) std::this_thread::yield();
    got.insert(got.end(), out.begin(), out.end());
  }
  producer.join();
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; i++) EXPECT_EQ(got[i], i);
  // Appends behind what the caller already holds.
  Chan<int> d(3);
  d.try_send(1), d.try_send(2);
  std::deque<int> held{0};
  EXPECT_EQ(d.try_recv_all(held), 2u);
  EXPECT_EQ(held, (std::deque<int>{0, 1, 2}));
  EXPECT_EQ(d.size(), 0u);
}

TEST(Chan, BatchReceiveTakesEverythingQueuedWaitsOnceIdleAndEndsAfterTheDrain) {
  Chan<int> c(8);
  std::vector<int> out;
  // Nothing comes before the deadline.
  EXPECT_EQ(RecvBatchUntil(c, out, std::chrono::steady_clock::now() + 20ms), RecvStatus::Timeout);
  EXPECT_TRUE(out.empty());
  // A value that comes while the receiver is blocked wakes it, with what follows it.
  std::thread producer([&] {
    std::this_thread::sleep_for(30ms);
    c.send(1);
  });
  EXPECT_EQ(RecvBatch(c, out), RecvStatus::Value);
  producer.join();
  c.send(2), c.send(3);
  EXPECT_EQ(RecvBatchUntil(c, out, std::chrono::steady_clock::now() + 5s), RecvStatus::Value);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  // After close, what is left comes out first.
  c.send(4);
  c.close();
  EXPECT_EQ(RecvBatch(c, out), RecvStatus::Value);
  EXPECT_EQ(out.back(), 4);
  EXPECT_EQ(RecvBatch(c, out), RecvStatus::Closed);
  EXPECT_EQ(RecvBatchUntil(c, out, std::chrono::steady_clock::now() + 5s), RecvStatus::Closed);
}

// A batch receiver with a linger far beyond the test is woken by whatever ends the batch
// early: the batch size reached, the queue full before that (its senders would wait forever),
// or the close. Each case must return long before the deadline, with everything sent.
TEST(Chan, BatchReceiveIsWokenWhenTheBatchIsCompleteTheQueueFullOrClosed) {
  struct Case {
    const char* name;
    size_t capacity, batch;
    int sends;
    bool close;
    size_t expect;
  };
  for (const Case& k : {Case{"batch size reached", 8, 3, 3, false, 3},
                        Case{"queue full", 2, 100, 5, false, 2}, Case{"closed", 8, 100, 1, true, 1}}) {
    SCOPED_TRACE(k.name);
    Chan<int> c(k.capacity);
    std::thread producer([&] {
      std::this_thread::sleep_for(10ms);  // the receiver is waiting by now, mostly
      for (int i = 0; i < k.sends; ++i) c.send(i);
      if (k.close) c.close();
    });
    std::deque<int> out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    EXPECT_EQ(c.recv_batch_until(out, k.batch, 1h, deadline), RecvStatus::Value);
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
    EXPECT_EQ(out.size(), k.expect);
    while (out.size() < static_cast<size_t>(k.sends))
      ASSERT_EQ(c.recv_batch_until(out, k.batch, 1ms, deadline), RecvStatus::Value);
    producer.join();
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<int>(i));
  }
}

// A consumer waiting in poll is woken when the queue gets a first value and when it closes;
// values that join a queue that already holds one wake nobody.
TEST(Chan, NotifierSignalsTheFirstValueAndTheClose) {
  auto signalled = [](const EventFd& ev) {
    pollfd p{ev.Fd(), POLLIN, 0};
    const bool yes = ::poll(&p, 1, 0) == 1;
    ev.Drain();
    return yes;
  };
  Chan<int> c(4);
  EventFd ev;
  c.notify(&ev);
  EXPECT_FALSE(signalled(ev));
  ASSERT_TRUE(c.try_send(1));
  EXPECT_TRUE(signalled(ev));
  ASSERT_TRUE(c.try_send(2));
  EXPECT_FALSE(signalled(ev));
  (void)c.try_recv();
  (void)c.try_recv();
  ASSERT_TRUE(c.send(3));
  EXPECT_TRUE(signalled(ev));
  // Registering on a queue that already holds a value signals at once.
  EventFd late;
  c.notify(&late);
  EXPECT_TRUE(signalled(late));
  c.close();
  EXPECT_TRUE(signalled(late));
  c.notify(nullptr);
}

TEST(Deadline, NextBoundaryIsStrictlyAfterOnWholePeriods) {
  Time t(Duration(1'447'409'070'000'000'000));
  EXPECT_EQ(NextBoundary(t, 1s), t + 1s);
  EXPECT_EQ(NextBoundary(t + 1ns, 1s), t + 1s);
  EXPECT_EQ(NextBoundary(t + 999ms, 1s), t + 1s);
  EXPECT_EQ(NextBoundary(t, 60s).time_since_epoch() % 60s, Duration(0));

  Ticker tk(1s, t + 300ms);
  EXPECT_EQ(tk.next(), t + 1s);
  EXPECT_FALSE(tk.due(t + 999ms));
  tk.advance(t + 3500ms);  // missed ticks are skipped, not replayed
  EXPECT_EQ(tk.next(), t + 4s);
}

TEST(Deadline, CoarseClockIsTheSystemClockAtTickResolution) {
  // Read between two precise reads: at most a few ticks behind the first, never after the last.
  const Time before = SystemNow();
  const Time coarse = CoarseSystemNow();
  const Time after = SystemNow();
  EXPECT_LE(coarse, after);
  EXPECT_GT(coarse, before - 100ms);
}
