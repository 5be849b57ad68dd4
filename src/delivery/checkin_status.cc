/*
 * Turns check-in records into JSON and back through their field tables, so a changed key needs no
 * edit here.
 */
#include "delivery/checkin_status.h"

#include "util/record_json.h"

namespace zurid::delivery {

void to_json(nlohmann::ordered_json& j, const AgentTaskStatus& t) { util::rec::ToJson(j, t); }
void to_json(nlohmann::ordered_json& j, const AgentStatus& s) { util::rec::ToJson(j, s); }
void from_json(const nlohmann::json& j, AgentStatus& s) { util::rec::FromJson(j, s); }

}  // namespace zurid::delivery
