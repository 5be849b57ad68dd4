#pragma once
// The task status table: the latest report of every long-lived task of the agent, which the
// check-in sends to the API. The check-in state shares the table's lock, so that one send
// sees the table and its own state at the same moment.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/ts.h"
#include "util/deadline.h"

namespace zurid::delivery {

// Statuses with a meaning to the table ("Exited" is rewritten from the previous status).
inline constexpr std::string_view kTaskStarted = "Started";
inline constexpr std::string_view kTaskOK = "OK";
inline constexpr std::string_view kTaskWarn = "Warn";
inline constexpr std::string_view kTaskError = "Error";
inline constexpr std::string_view kTaskExited = "Exited";
inline constexpr std::string_view kTaskExitedOK = "ExitedOK";
inline constexpr std::string_view kTaskExitedWarn = "ExitedWarn";

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  metrics::Ts Ts;  // time of the report
  bool operator==(const AgentTaskStatus&) const = default;
};

class TaskStatusTable {
 public:
  explicit TaskStatusTable(util::NowFn now = util::SystemNow) : now_(std::move(now)) {}

  // Records one report. An "Exited" report keeps the outcome of the task's last report:
  // after nothing, "OK", "Started" or "ExitedOK" it becomes "ExitedOK"; after "Warn" or
  // "ExitedWarn" it becomes "ExitedWarn"; after anything else it stays "Exited".
  // Must not be called while holding Mutex().
  void Update(std::string_view task, std::string_view status, std::string_view event);

  // Every report, in no particular order, read under the lock.
  std::vector<AgentTaskStatus> Reports() const;
  // The same for a caller that already holds Mutex() (the check-in, copying its own state).
  std::vector<AgentTaskStatus> ReportsLocked() const;

  // The one lock of the table, shared with the check-in state.
  std::mutex& Mutex() const { return mu_; }
  // Runs f under the lock and returns its result.
  template <class F>
  decltype(auto) WithLock(F&& f) const {
    std::lock_guard lock(mu_);
    return f();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, AgentTaskStatus> tasks_;
  util::NowFn now_;
};

// The process-wide table, created empty on first use.
TaskStatusTable& Tasks();

// Update on the process-wide table.
inline void Update(std::string_view task, std::string_view status, std::string_view event) {
  Tasks().Update(task, status, event);
}

}  // namespace zurid::delivery
