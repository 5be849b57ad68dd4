/*
 * Checks how TaskStatusTable turns a stream of task reports into one current status per task.
 * Update overwrites the task's entry, except that "Exited" is combined with the status before it,
 * so the order of updates matters. Reports returns the entries for comparison, also while other
 * threads are updating.
 */
#include "delivery/task_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zurid::delivery {
namespace {

using std::chrono::seconds;

TEST(TaskStatusTable, ExitedKeepsTheOutcomeOfTheLastReport) {
  struct Case {
    std::vector<std::string> before;
    std::string sent;
  };
  // Nothing, an empty status, "Started" or "OK" before the exit counts as success, and "Warn"
  // stays visible as "ExitedWarn". "Error" and unknown words give a bare "Exited".
  const std::vector<Case> cases = {
      {{}, "ExitedOK"},
      {{""}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"Started", "OK"}, "ExitedOK"},
      {{"Exited"}, "ExitedOK"},  // a repeated exit keeps its outcome
      {{"Warn"}, "ExitedWarn"},
      {{"Warn", "Exited"}, "ExitedWarn"},
      {{"Error"}, "Exited"},
      {{"OK", "Error"}, "Exited"},
      {{"Error", "Exited"}, "Exited"},
      {{"Something"}, "Exited"},
      {{"Error", "OK"}, "ExitedOK"},  // only the latest report counts
  };
  for (const auto& c : cases) {
    // A fresh table per case, as a status left from the previous case would change the outcome.
    TaskStatusTable t;
    for (const auto& s : c.before) t.Update("task", s, "");
    t.Update("task", "Exited", "");
    auto r = t.Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Status, c.sent) << "after " << testing::PrintToString(c.before);
  }
}

TEST(TaskStatusTable, StoresLatestReportPerTaskWithTime) {
  util::Time now{seconds(1797300000)};
  // The clock lambda reads now by reference, so advancing now moves the table's time: Pcap keeps
  // 1797300000 while the later updates get 1797300005.
  TaskStatusTable t([&] { return now; });
  t.Update("sampleMetrics", "Started", "");
  t.Update("Pcap", "Error", "1b4e28ba-2fa1-4d2e-883f-0016d3cca427");
  now += seconds(5);
  t.Update("sampleMetrics", "OK", "");
  t.Update("Exited", "Exited", "");  // a task name is only a name

  auto r = t.Reports();
  // Sorted by name so that the comparison does not depend on the order in which Reports lists
  // tasks.
  std::sort(r.begin(), r.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  EXPECT_EQ(r, (std::vector<AgentTaskStatus>{
                   {"Exited", "ExitedOK", "", metrics::Ts(1797300005)},
                   {"Pcap", "Error", "1b4e28ba-2fa1-4d2e-883f-0016d3cca427", metrics::Ts(1797300000)},
                   {"sampleMetrics", "OK", "", metrics::Ts(1797300005)},
               }));
}

TEST(TaskStatusTable, ConcurrentUpdatesAndConsistentReads) {
  TaskStatusTable t;
  constexpr int kWriters = 4, kRounds = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    // w is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&t, w] {
      std::string name = "task" + std::to_string(w);
      for (int i = 0; i < kRounds; i++) {
        t.Update(name, "Started", "");
        t.Update(name, "Exited", "");
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    // Every copy is consistent: no report half-written.
    auto reports = t.Reports();
    // Each writer sends "Started" before "Exited", so a bare "Exited" would mean an update had
    // missed its predecessor. Early reads may find few tasks or none, hence no size check here.
    for (const auto& r : reports) EXPECT_THAT(r.Status, testing::AnyOf("Started", "ExitedOK"));
  }
  for (auto& w : writers) w.join();
  auto r = t.Reports();
  ASSERT_EQ(r.size(), size_t{kWriters});
  for (const auto& x : r) EXPECT_EQ(x.Status, "ExitedOK");
}

// "ExitedWarn" can only come out if both calls of the function reached the same table entry.
TEST(TaskStatusTable, ReporterRecordsIntoItsTable) {
  TaskStatusTable t;
  const StatusFn report = Reporter(t);
  report("sys.test.task", "Warn", "w");
  report("sys.test.task", "Exited", "");
  auto r = t.Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, "ExitedWarn");
}

}  // namespace
}  // namespace zurid::delivery
