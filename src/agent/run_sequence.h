#pragma once
// The run sequence: after configuration, takes the process lock, announces the start, starts
// every background task with the queues that connect them, runs one connection sniffer per
// capture device that carries the bindings (or one over the capture file), and when the main
// sniffer stops closes the queues producer first, waiting for each draining task.
#include <map>
#include <memory>
#include <string>

#include "agent/settings.h"
#include "pgsql/query_event.h"
#include "sys/metrics_link.h"
#include "tcp/handler.h"
#include "util/chan.h"

namespace zurid::agent {

// The queue every connection's decoder writes its events to (capacity 1024).
const std::shared_ptr<pgsql::EventQueue>& QueryEvents();
// Records from the sibling metrics agent (capacity 256); nothing in this agent reads them.
const std::shared_ptr<util::Chan<sys::MetricAgentData>>& MetricsState();

// Makes, for each new connection, a fresh decoder whose events go to QueryEvents().
tcp::TcpConnectionHandlerFactory NewAgentHandlerFactory(const Settings& s);

// The start line: version, capture mode, host, bindings, limits and where data goes.
std::string StartBanner(const Settings& s);

// The configuration snapshot as it is reported to the API: credentials are masked the way
// the usage listing shows them.
std::map<std::string, std::string> ReportedConfig(const std::map<std::string, std::string>& current);

// Returns when the main sniffer has stopped and shutdown is complete; ends the process
// instead on a lock failure, a fatal sniffer error or when a secondary sniffer stops.
void RunSnifferAgent(const std::string& manifest, bool measureConnectionLatency,
                     tcp::TcpConnectionHandlerFactory handlerFactory);

}  // namespace zurid::agent
