/*
 * Reports the agent's state to the API, through periodic check-ins and through one-off events and
 * configuration reports. A Checkin holds the fixed identity of the process and adds the current
 * task reports each time it sends. API failures are logged and not returned, so callers carry on
 * regardless.
 */
#include "delivery/checkin.h"

#include <fmt/format.h>
#include <unistd.h>

#include "log/log.h"
#include "sys/random_id.h"
#include "util/task_group.h"
#include "util/text_forms.h"

namespace zurid::delivery {

// Takes the text after the last space: "1.2 abc" gives "abc". Without a space, or when the only
// one is the first character, the result is empty.
std::string ShaOf(const std::string& buildInfo) {
  auto space = buildInfo.rfind(' ');
  if (space == std::string::npos || space == 0) return "";
  return buildInfo.substr(space + 1);
}

// Works from the next 60-second boundary and passes on only the low 32 bits of the host id.
metrics::Ts NextCheckin(metrics::Ts now, uint64_t hostId) {
  return now.Ceil(60).RandomlyWithin(60, static_cast<uint32_t>(hostId));
}

Checkin::Checkin(Client& client, const TaskStatusTable& tasks, uint64_t hostId, std::string name,
                 const std::string& version, const std::string& buildInfo)
    : client_(client), tasks_(tasks), hostId_(hostId), name_(std::move(name)) {
  data_.Pid = ::getpid();
  data_.Version = version;
  data_.Started = metrics::Ts::Now().Unix();
  data_.Sha = ShaOf(buildInfo);
}

void Checkin::Send() const {
  // Works on a copy, so data_ keeps only the fixed fields and Send can stay const.
  AgentStatus status = data_;
  status.Tasks = tasks_.Reports();
  auto r = client_.Agents.CheckIn(hostId_, name_, status);
  if (r.error) {
    log::Warnln("checkin failed:", *r.error);
  } else if (r.response && r.response->StatusCode != 200) {
    log::Warnln("checkin failed with http status", r.response->StatusCode, r.response->Status);
  } else {
    log::Print("checkin OK");
  }
}

void Checkin::Loop(std::stop_token stop) const {
  // The first at the next whole second strictly after now: the tasks started beside this one
  // are in the table by then.
  util::Time next = metrics::ToBoundary(std::chrono::seconds(1));
  while (util::SleepUntil(stop, next)) {
    Send();
    // Computed from the time after sending, so a slow request does not leave a backlog of missed
    // check-ins.
    const metrics::Ts at = NextCheckin(metrics::Ts::Now(), hostId_);
    log::Debugln("\tCheckin done! Go again at", util::FormatTimeLong(at.Time()));
    next = at.Time();
  }
}

namespace {

// An informational event about this agent, stamped now with a fresh UUID.
Event agentEvent(uint64_t hostId, std::string type, std::string message) {
  Event e;
  e.Start = metrics::Ts::Now().Unix();
  e.UUID = sys::NewUUID();
  e.Host = hostId;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

void SendStartupEvent(Client& client, uint64_t hostId, const std::string& name, const std::string& version) {
  Event e = agentEvent(hostId, "Agent Startup", fmt::format("{} starting version {}", name, version));
  if (auto r = client.Events.Create(e); r.error) {
    log::Warnln("could not send agent startup event to API", *r.error);
  } else {
    log::Print("sent agent startup event to API");
  }
}

void ReportInactivity(const Checkin& checkin, TaskStatusTable& tasks, Client& client, uint64_t hostId,
                      const std::string& name, bool dryRun, int minutes) {
  if (dryRun) return;
  Event e = agentEvent(
      hostId, "Sniffer Agent Dry",
      fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", name, minutes));
  // Sent first because its outcome decides what the task table records: the event's UUID on
  // success, an empty text on failure.
  auto r = client.Events.Create(e);
  if (r.error) log::Warnln("could not send inactivity event to API", *r.error);
  tasks.Update("Pcap", kTaskError, r.ok() ? e.UUID : "");
  // Comes after the update so that the check-in carries the new Pcap state; this needs tasks to be
  // the table checkin was built with.
  checkin.Send();
}

void ReportConfig(Client& client, uint64_t hostId, const std::string& name,
                  const std::map<std::string, std::string>& config) {
  if (auto r = client.Agents.ReportConfig(hostId, name, config); r.error)
    log::Warnf("can't report config to API: {}", r.error->msg);
}

}  // namespace zurid::delivery
