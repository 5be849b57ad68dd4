#pragma once
// The run sequence: after configuration, takes the process lock, announces the start, starts
// every background task with the queues that connect them, runs one connection sniffer per
// capture device that carries the bindings (or one over the capture file), and when the main
// sniffer stops stops the tasks producer first, each draining its input.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/context.h"
#include "agent/settings.h"
#include "pgsql/query_event.h"
#include "tcp/handler.h"

namespace zurid::agent {

// Makes, for each new connection, a fresh decoder that digests statements with `digest`, whose
// events go to `events` and whose logins that did not succeed go to `loginEvents`.
tcp::TcpConnectionHandlerFactory NewAgentHandlerFactory(const Settings& s,
                                                        std::shared_ptr<const digest::Settings> digest,
                                                        pgsql::EventSink& events,
                                                        pgsql::LoginEvents& loginEvents);

// The start line: version, capture mode, host, bindings, limits and where data goes.
std::string StartBanner(const Settings& s);

// The configuration snapshot as it is reported to the API: the `masked` options (credentials)
// are masked the way the usage listing shows them.
std::map<std::string, std::string> ReportedConfig(const std::map<std::string, std::string>& current,
                                                  const std::vector<std::string>& masked);

// Returns when the main sniffer has stopped (at the end of a capture file, or when the agent is
// asked to end: a signal, the network watchdog, a secondary sniffer that stopped) and every
// task has drained its input and ended; ends the process instead on a lock failure or a fatal
// sniffer error, or when an orderly shutdown overruns its grace period.
// The decoders' factory, made once the agent has the sink their events go to.
using HandlerFactoryMaker = std::function<tcp::TcpConnectionHandlerFactory(pgsql::EventSink& events)>;
void RunSnifferAgent(AgentContext& ctx, bool measureConnectionLatency, HandlerFactoryMaker makeHandlers);

}  // namespace zurid::agent
