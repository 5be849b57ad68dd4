#pragma once
// AgentContext: what the agent's components share, built once by start-up and handed to each
// of them through its constructor or call. Nothing in the agent reads a process-wide singleton
// for these: tests build the components directly, and two agents could run in one process.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/settings.h"
#include "delivery/api_client.h"
#include "delivery/metrics_link.h"
#include "delivery/task_status.h"
#include "digest/settings.h"
#include "metrics/sample_filter.h"
#include "net/http_transport.h"
#include "pgsql/login_events.h"
#include "pgsql/query_event.h"
#include "tcp/sniffer_registry.h"
#include "util/chan.h"

namespace zurid::agent {

class SignalWatch;

struct AgentContext {
  AgentContext(const Settings& s, std::string buildManifest)
      : settings(s), manifest(std::move(buildManifest)) {}
  AgentContext(const AgentContext&) = delete;
  AgentContext& operator=(const AgentContext&) = delete;

  // Options and the values derived from them: written by start-up, read-only afterwards.
  const Settings& settings;
  // The one-line build manifest (--build-version; the check-in's commit word).
  std::string manifest;
  // The configuration as the API is told it (credentials masked).
  std::map<std::string, std::string> reportedConfig;

  // The way out (direct or through the configured proxy) and the API client that uses it.
  std::shared_ptr<net::Transport> transport;
  std::shared_ptr<delivery::Client> api;
  // The status of every long-lived task, which the check-in reports.
  delivery::TaskStatusTable tasks;

  // How statements are digested, made from the options; every decoder shares it.
  std::shared_ptr<const digest::Settings> digest;

  // The sample filters made from the options (audit, pattern, debug ids).
  std::vector<metrics::filter::FilterPtr> sampleFilters;

  // Records from the sibling metrics agent; nothing in this agent reads them.
  std::shared_ptr<util::Chan<delivery::MetricAgentData>> metricsState =
      std::make_shared<util::Chan<delivery::MetricAgentData>>(delivery::kMetricsStateCapacity);
  // Every decoder reports the logins that did not succeed here.
  pgsql::LoginEvents loginEvents;
  // The process's signal task (its shutdown, the hangup's reopening); none in tests that run
  // components without a process of their own.
  SignalWatch* signals = nullptr;

  // The running sniffers, their traffic flags and the stop of them all.
  tcp::SnifferRegistry sniffers;
};

}  // namespace zurid::agent
