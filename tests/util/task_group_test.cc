/*
 * Checks how TaskGroup orders a stop, by letting tasks and stop steps append their names to a
 * shared list and comparing that list afterwards. The tests use the two ways a task can end: it
 * polls its stop token, or it runs until the step given to Start closes the queue it reads.
 * Results written inside a task are read only after Stop has returned or the group has gone out of
 * scope.
 */
#include "util/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/chan.h"

namespace zurid::util {
namespace {

// A three-stage pipeline: source -> middle -> sink, where the sink's queue is also fed by a
// second producer. Stopping must drain every queue (nothing sent is lost), stop producers
// before their consumers, and name every thread.
TEST(TaskGroup, StopsProducersFirstAndDrainsEveryQueue) {
  // Declared before the group, so the queues outlive the tasks that hold references to them.
  Chan<int> mid(4), sink(4);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<int> received;
  // Tasks on different threads call this, hence the lock.
  auto note = [&](const std::string& s) {
    std::lock_guard lk(mu);
    order.push_back(s);
  };
  std::string sinkName;
  {
    TaskGroup g;
    // This task ignores its stop token: it ends when recv gives nothing, which needs the close in
    // the third argument.
    g.Start(
        "zurid-sink",
        [&](std::stop_token) {
          char buf[16] = {};
          pthread_getname_np(pthread_self(), buf, sizeof buf);
          sinkName = buf;
          while (auto v = sink.recv()) received.push_back(*v);
          note("sink");
        },
        [&] { sink.close(); });
    g.Start(
        "zurid-middle",
        [&](std::stop_token) {
          while (auto v = mid.recv()) sink.send(*v * 10);
          note("middle");
        },
        [&] { mid.close(); });
    // It has no close step, so only the stop request ends its loop.
    g.Start("zurid-other", [&](std::stop_token stop) {
      for (int i = 0; i < 3; ++i) sink.send(1000 + i);
      while (!stop.stop_requested()) std::this_thread::yield();
      note("other");
    });
    g.Start("zurid-source-with-a-long-name", [&](std::stop_token) {
      for (int i = 0; i < 100; ++i) mid.send(i);
      note("source");
    });
    EXPECT_EQ(g.Names().size(), 4u);
    g.Stop();
    EXPECT_TRUE(g.Names().empty());
    g.Stop();  // idempotent
  }
  // Exact reverse of the Start order: "other" waits for its stop request, so "source" comes first
  // only if tasks are stopped one by one.
  EXPECT_EQ(order, (std::vector<std::string>{"source", "other", "middle", "sink"}));
  // 100 values through the middle stage plus 3 from "zurid-other".
  EXPECT_EQ(received.size(), 103u);
  EXPECT_EQ(sinkName, "zurid-sink");
}

TEST(TaskGroup, StopStepsRunInReverseOrderAmongTasks) {
  std::vector<std::string> order;
  TaskGroup g;
  g.OnStop([&] { order.push_back("first registered"); });
  g.Start(
      "zurid-t",
      [](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::yield();
      },
      [&] { order.push_back("task"); });
  g.OnStop([&] { order.push_back("last registered"); });
  g.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"last registered", "task", "first registered"}));
}

TEST(TaskGroup, LongNamesAreCutToWhatTheKernelKeeps) {
  std::string seen;
  {
    TaskGroup g;
    g.Start("zurid-0123456789abcdef", [&](std::stop_token) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
  }
  // Linux keeps 16 bytes with the terminating zero, so 15 characters remain: "zurid-" and nine
  // digits.
  EXPECT_EQ(seen, "zurid-012345678");
}

}  // namespace
}  // namespace zurid::util
