#pragma once
// The check-in record: the agent's process and the latest status of each of its tasks, as it
// goes to the API every minute (JSON) and as the local collector reads it back.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "metrics/ts.h"
#include "util/record_table.h"

namespace zurid::delivery {

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  metrics::Ts Ts;  // time of the report
  bool operator==(const AgentTaskStatus&) const = default;
};

struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

// The tables: name, (no binary form), member, JSON key. Every key is always written.
namespace checkin_fields {
using util::rec::Field;
using util::rec::kJsonOnly;
inline constexpr auto kTask = std::tuple{
    Field{"Name", kJsonOnly, &AgentTaskStatus::Name, "name"},
    Field{"Status", kJsonOnly, &AgentTaskStatus::Status, "status"},
    Field{"Event", kJsonOnly, &AgentTaskStatus::Event, "event"},
    Field{"Ts", kJsonOnly, &AgentTaskStatus::Ts, "ts"},
};
inline constexpr auto kAgent = std::tuple{
    Field{"Pid", kJsonOnly, &AgentStatus::Pid, "pid"},
    Field{"Version", kJsonOnly, &AgentStatus::Version, "version"},
    Field{"Started", kJsonOnly, &AgentStatus::Started, "started"},
    Field{"Sha", kJsonOnly, &AgentStatus::Sha, "sha"},
    Field{"Ts", kJsonOnly, &AgentStatus::Ts, "ts"},
    Field{"Tasks", kJsonOnly, &AgentStatus::Tasks, "tasks"},
};
}  // namespace checkin_fields
constexpr const auto& RecordFields(std::type_identity<AgentTaskStatus>) { return checkin_fields::kTask; }
constexpr const auto& RecordFields(std::type_identity<AgentStatus>) { return checkin_fields::kAgent; }

void to_json(nlohmann::ordered_json& j, const AgentTaskStatus& t);
void to_json(nlohmann::ordered_json& j, const AgentStatus& s);
void from_json(const nlohmann::json& j, AgentStatus& s);

}  // namespace zurid::delivery
