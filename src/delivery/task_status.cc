/*
 * Holds one report per task, the latest replacing the one before, and gives out copies of them
 * under the same lock.
 */
#include "delivery/task_status.h"

namespace zurid::delivery {

namespace {

// An exit keeps the outcome before it: kTaskWarn becomes kTaskExitedWarn, a task with no earlier
// report becomes kTaskExitedOK, and a repeated exit changes nothing.
std::string_view exitedStatus(std::string_view previous) {
  if (previous.empty() || previous == kTaskOK || previous == kTaskStarted || previous == kTaskExitedOK) {
    return kTaskExitedOK;
  }
  if (previous == kTaskWarn || previous == kTaskExitedWarn) return kTaskExitedWarn;
  return kTaskExited;
}

}  // namespace

void TaskStatusTable::Update(std::string_view task, std::string_view status, std::string_view event) {
  // Read the clock outside the lock: an injected clock may be slow, the lock is shared.
  metrics::Ts ts = metrics::Ts::Now(now_);

  util::Lock lock(mu_);
  auto it = tasks_.find(std::string(task));
  if (status == kTaskExited) {
    status = exitedStatus(it == tasks_.end() ? std::string_view() : std::string_view(it->second.Status));
  }
  AgentTaskStatus report{std::string(task), std::string(status), std::string(event), ts};
  if (it == tasks_.end()) {
    // The key is copied from report.Name before the report is moved from, as a pair builds its
    // first member first.
    tasks_.emplace(report.Name, std::move(report));
  } else {
    it->second = std::move(report);
  }
}

std::vector<AgentTaskStatus> TaskStatusTable::Reports() const {
  util::Lock lock(mu_);
  std::vector<AgentTaskStatus> out;
  out.reserve(tasks_.size());
  // Copies let the caller use the list after the lock is released.
  for (const auto& [name, report] : tasks_) out.push_back(report);
  return out;
}

}  // namespace zurid::delivery
