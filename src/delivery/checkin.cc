#include "delivery/checkin.h"

#include <fmt/format.h>
#include <unistd.h>

#include "log/log.h"
#include "sys/random_id.h"
#include "util/text_forms.h"

namespace zurid::delivery {

namespace {

// The check-in state; guarded by the task status table's lock.
struct CheckinState {
  AgentStatus data;
  std::shared_ptr<Client> client;
  std::string agentName;
};

CheckinState& state() {
  static CheckinState s;
  return s;
}

}  // namespace

std::string ShaOf(const std::string& buildInfo) {
  auto space = buildInfo.rfind(' ');
  if (space == std::string::npos || space == 0) return "";
  return buildInfo.substr(space + 1);
}

void Setup(const std::string& name, const std::string& version, const std::string& buildInfo,
           std::shared_ptr<Client> client) {
  auto started = metrics::Ts::Now();
  Tasks().WithLock([&] {
    auto& s = state();
    s.data = AgentStatus{};
    s.data.Pid = ::getpid();
    s.data.Version = version;
    s.data.Started = started.Unix();
    s.data.Sha = ShaOf(buildInfo);
    s.client = std::move(client);
    s.agentName = name;
  });
}

void Send(uint64_t hostId) {
  AgentStatus copy;
  std::shared_ptr<Client> client;
  std::string name;
  Tasks().WithLock([&] {
    auto& s = state();
    copy = s.data;
    copy.Tasks = Tasks().ReportsLocked();
    client = s.client;
    name = s.agentName;
  });
  if (!client) return;
  auto r = client->Agents.CheckIn(hostId, name, copy);
  if (!r.ok()) {
    log::Warnln("checkin failed:", *r.error);
  } else if (r.response && r.response->StatusCode != 200) {
    log::Warnln("checkin failed with http status", r.response->StatusCode, r.response->Status);
  } else {
    log::Print("checkin OK");
  }
}

metrics::Ts NextCheckin(metrics::Ts now, uint64_t hostId) {
  return now.Ceil(60).RandomlyWithin(60, static_cast<uint32_t>(hostId));
}

void SendLoop(uint64_t hostId, util::Chan<util::Time>& tick) {
  metrics::Ts next;
  while (auto t = tick.recv()) {
    if (next.Unix() != 0 && metrics::Ts::FromTime(*t) < next) continue;
    Send(hostId);
    next = NextCheckin(metrics::Ts::Now(), hostId);
    log::Debugln("\tCheckin done! Go again at", util::FormatTimeLong(next.Time()));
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
  if (auto r = client.Events.Create(e); !r.ok()) {
    log::Warnln("could not send agent startup event to API", *r.error);
  } else {
    log::Print("sent agent startup event to API");
  }
}

void ReportInactivity(Client& client, uint64_t hostId, const std::string& name, bool dryRun, int minutes) {
  if (dryRun) return;
  Event e = agentEvent(
      hostId, "Sniffer Agent Dry",
      fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", name, minutes));
  auto r = client.Events.Create(e);
  if (!r.ok()) log::Warnln("could not send inactivity event to API", *r.error);
  Update("Pcap", kTaskError, r.ok() ? e.UUID : "");
  Send(hostId);
}

void ReportConfig(Client& client, uint64_t hostId, const std::string& name,
                  const std::map<std::string, std::string>& config) {
  if (auto r = client.Agents.ReportConfig(hostId, name, config); !r.ok())
    log::Warnf("can't report config to API: {}", r.error->msg);
}

}  // namespace zurid::delivery
