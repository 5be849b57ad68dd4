#pragma once
// How a long-lived task reports its status (task, status, event): the task status table's
// update in the agent, a recorder in tests. One type for every task, whichever layer it runs in.
#include <functional>
#include <string_view>

namespace zurid::util {

using StatusFn = std::function<void(std::string_view task, std::string_view status, std::string_view event)>;

}  // namespace zurid::util
