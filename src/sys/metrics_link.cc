/*
 * Moves data both ways over the link with the sibling agent: one handler decodes gob records from
 * the connection and queues them as metric states, the other takes query samples from a queue and
 * writes them out encoded. ConnectToMetrics runs both on one link and blocks until that link has
 * ended. A read or write failure in either handler asks for a restart, while a closed sample queue
 * ends the link.
 */
#include "sys/metrics_link.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "log/log.h"
#include "util/gob_decoder.h"

namespace zurid::sys {
namespace gob = util::gob;

std::string MetricsEndpointPath(const std::string& runDir, std::string_view agentName, uint64_t hostID) {
  namespace fs = std::filesystem;
  // A runDir of "/run/x/", agent name "a" and host 7 give "/run/x/a_7/ipc"; the path is normalised
  // as text only, without resolving symbolic links.
  return (fs::path(runDir) / fmt::format("{}_{}", agentName, hostID) / "ipc").lexically_normal().string();
}

CommFunc collectServerVars(util::Chan<MetricAgentData>& metricState, StatusFn status) {
  return [&metricState, status = std::move(status)](const ConnPtr& conn, const Signal&) -> CommFuncExitcode {
    auto report = [&](std::string_view what) {
      if (status) status(kCollectServerVarsTaskName, what, "");
    };
    gob::Decoder dec([&conn](char* buf, std::size_t n) { return conn->Read(buf, n); });
    bool failing = false;
    for (;;) {
      auto rec = dec.Next();
      if (!rec) {
        log::Warn("error reading server vars: ", rec.error().msg);
        report("Error");
        return kCommRestart;
      }
      MetricAgentData d = util::DecodeMetricAgentData(*rec);
      if (d.Type == 0) continue;
      // try_send does not wait: a state the channel refuses is dropped and reading goes on. The
      // status is reported each time, but the log only when `failing` flips, so two refusals and
      // then a success give one warning and one "sent" line.
      if (metricState.try_send(std::move(d))) {
        report("OK");
        if (failing) log::Print("collectServerVars: metricState sent");
        failing = false;
      } else {
        report("Error");
        if (!failing) log::Warn("collectServerVars: cannot send metricState");
        failing = true;
      }
    }
  };
}

CommFunc forwardSamples(util::Chan<metrics::QuerySample>* samples, StatusFn status) {
  return
      [samples, status = std::move(status)](const ConnPtr& conn, const Signal& restart) -> CommFuncExitcode {
        auto report = [&](std::string_view what) {
          if (status) status(kForwardSamplesTaskName, what, "");
        };
        report("Started");
        struct Exited {
          std::function<void(std::string_view)> r;
          ~Exited() { r("Exited"); }
        } onExit{report};
        // With no queue the handler just waits; returning kCommRestart at once would make the link
        // dial over and over and cut off the other handler.
        if (!samples) {
          restart->wait();
          return kCommRestart;
        }
        QuerySampleEncoder enc;
        std::string buf;
        for (;;) {
          if (restart->isClosed()) return kCommRestart;
          // The queue has no way to wake us for the restart signal: look at it a few times a
          // second while idle.
          util::RecvStatus st;
          auto s = samples->recv_until(util::SystemNow() + std::chrono::milliseconds(50), &st);
          if (!s) {
            // A closed queue ends the whole link; otherwise the 50 ms ran out and the loop checks
            // the restart signal again.
            if (st == util::RecvStatus::Closed) return kCommExit;
            continue;
          }
          buf.clear();
          enc.Encode(*s, buf);
          if (auto r = conn->Write(buf); !r) {
            log::Warn("error encoding sample: ", r.error().msg);
            report("Error");
            return kCommRestart;
          }
          report("OK");
        }
      };
}

void ConnectToMetrics(util::Chan<metrics::QuerySample>* samples, util::Chan<MetricAgentData>& metricState,
                      util::Chan<int>* quit, const std::string& runDir, uint64_t hostID,
                      const std::function<void(std::shared_ptr<util::Chan<int>>)>& storeExitRequest,
                      const StatusFn& status, std::string_view agentName, LinkTimings timings) {
  std::vector<CommFunc> handlers{collectServerVars(metricState, status), forwardSamples(samples, status)};
  AgentLink link =
      ConnectAgents(MetricsEndpointPath(runDir, agentName, hostID), std::string(kConnectToMetricsTaskName),
                    std::move(handlers), status, timings);
  // Handed out before the blocking recv below, because the owner needs this channel to end the
  // link from outside.
  if (storeExitRequest) storeExitRequest(link.exitRequest);
  (void)link.exitCompleted->recv();
  if (link.task.joinable()) link.task.join();
  if (quit) quit->send(1);
}

}  // namespace zurid::sys
