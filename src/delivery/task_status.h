#pragma once
// The task status table: the latest report of every long-lived task of the agent, which the
// check-in sends to the API.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "delivery/checkin_status.h"
#include "metrics/ts.h"
#include "util/deadline.h"
#include "util/mutex.h"
#include "util/status_fn.h"

namespace zurid::delivery {

// Statuses with a meaning to the table ("Exited" is rewritten from the previous status).
inline constexpr std::string_view kTaskStarted = "Started";
inline constexpr std::string_view kTaskOK = "OK";
inline constexpr std::string_view kTaskWarn = "Warn";
inline constexpr std::string_view kTaskError = "Error";
inline constexpr std::string_view kTaskExited = "Exited";
inline constexpr std::string_view kTaskExitedOK = "ExitedOK";
inline constexpr std::string_view kTaskExitedWarn = "ExitedWarn";

class TaskStatusTable {
 public:
  explicit TaskStatusTable(util::NowFn now = util::SystemNow) : now_(std::move(now)) {}

  // Records one report. An "Exited" report keeps the outcome of the task's last report:
  // after nothing, "OK", "Started" or "ExitedOK" it becomes "ExitedOK"; after "Warn" or
  // "ExitedWarn" it becomes "ExitedWarn"; after anything else it stays "Exited".
  void Update(std::string_view task, std::string_view status, std::string_view event);

  // Every report, in no particular order, as one consistent copy.
  std::vector<AgentTaskStatus> Reports() const;

 private:
  mutable util::Mutex mu_;
  std::unordered_map<std::string, AgentTaskStatus> tasks_ ZURID_GUARDED_BY(mu_);
  util::NowFn now_;
};

using util::StatusFn;

// A StatusFn that records into `table` (which must outlive it).
inline StatusFn Reporter(TaskStatusTable& table) {
  return [&table](std::string_view task, std::string_view status, std::string_view event) {
    table.Update(task, status, event);
  };
}

}  // namespace zurid::delivery
