#pragma once
// Check-in: about once a minute the agent sends its identity and the whole task status table
// to the API, at a second of the minute spread by host id; plus the one-off start-up event,
// the inactivity event and the configuration report of start-up.
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "delivery/api_client.h"
#include "delivery/task_status.h"
#include "metrics/ts.h"

namespace zurid::delivery {

// The commit word of a build-information text: its last space-separated word, empty when the
// text has no space after its first character.
std::string ShaOf(const std::string& buildInfo);

// The second after `now` (in the next whole minute) at which a host checks in again.
metrics::Ts NextCheckin(metrics::Ts now, uint64_t hostId);

// This agent's check-in: its identity (process id, version, start time, commit), fixed when it
// is made, and the task table it reports.
class Checkin {
 public:
  Checkin(Client& client, const TaskStatusTable& tasks, uint64_t hostId, std::string name,
          const std::string& version, const std::string& buildInfo);

  // One check-in with the current task table. Failures are logged, not retried.
  void Send() const;

  // The periodic sender: a send at the next whole second, then one per minute at the host's
  // second, until `stop` is requested.
  void Loop(std::stop_token stop) const;

 private:
  Client& client_;
  const TaskStatusTable& tasks_;
  uint64_t hostId_;
  std::string name_;
  AgentStatus data_;  // without its task list
};

// Posts the "Agent Startup" event.
void SendStartupEvent(Client& client, uint64_t hostId, const std::string& name, const std::string& version);

// The agent has seen no traffic for `minutes` minutes and is about to restart: an event for
// the API, the "Pcap" task marked "Error" with the event's UUID, and an immediate check-in.
// Nothing in dry-run mode.
void ReportInactivity(const Checkin& checkin, TaskStatusTable& tasks, Client& client, uint64_t hostId,
                      const std::string& name, bool dryRun, int minutes = 61);

// Reports the configuration snapshot; a failure is one WARN line.
void ReportConfig(Client& client, uint64_t hostId, const std::string& name,
                  const std::map<std::string, std::string>& config);

}  // namespace zurid::delivery
