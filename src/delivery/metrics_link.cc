#include "delivery/metrics_link.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "log/log.h"
#include "util/gob_decoder.h"
#include "util/gob_encoder.h"

namespace zurid::delivery {
namespace gob = util::gob;
namespace {

// Our ids for the record types of a sample, in the order a fresh Go process numbers them: the
// record first, then the types its fields refer to (an element before its list).
constexpr int64_t kQuerySampleId = 65, kExplainId = 66, kQueryWarningId = 67, kQueryWarningListId = 68,
                  kExplainErrorId = 69;

std::string buildDefinitions() {
  std::string out;
  const gob::FieldDef sample[] = {{"Query", gob::kUintId},
                                  {"Database", gob::kStringId},
                                  {"User", gob::kStringId},
                                  {"Origin", gob::kStringId},
                                  {"Host", gob::kUintId},
                                  {"Ts", gob::kUintId},
                                  {"Latency", gob::kFloatId},
                                  {"Text", gob::kBytesId},
                                  {"Truncated", gob::kBoolId},
                                  {"SampleError", gob::kStringId},
                                  {"SampleWarnings", gob::kUintId},
                                  {"Explain", kExplainId},
                                  {"Plan", gob::kInterfaceId},
                                  {"Warnings", kQueryWarningListId},
                                  {"ExplainError", kExplainErrorId},
                                  {"ConnectionId", gob::kStringId}};
  const gob::FieldDef explain[] = {{"Id", gob::kIntId},         {"SelectType", gob::kStringId},
                                   {"Table", gob::kStringId},   {"Partitions", gob::kStringId},
                                   {"Type", gob::kStringId},    {"PossibleKeys", gob::kStringId},
                                   {"Key", gob::kStringId},     {"KeyLen", gob::kIntId},
                                   {"Ref", gob::kStringId},     {"Rows", gob::kIntId},
                                   {"Filtered", gob::kFloatId}, {"Extra", gob::kStringId}};
  const gob::FieldDef warning[] = {
      {"Level", gob::kStringId}, {"Code", gob::kIntId}, {"Message", gob::kStringId}};
  const gob::FieldDef explainError[] = {{"Code", gob::kIntId}, {"Message", gob::kStringId}};
  // The record, then the types of its fields in field order, as a Go sender writes them.
  gob::PutStructType(out, kQuerySampleId, "QuerySample", sample);
  gob::PutStructType(out, kExplainId, "Explain", explain);
  gob::PutSliceType(out, kQueryWarningListId, kQueryWarningId, "[]QueryWarning");
  gob::PutStructType(out, kQueryWarningId, "QueryWarning", warning);
  gob::PutStructType(out, kExplainErrorId, "ExplainError", explainError);
  return out;
}

const std::string& definitions() {
  static const std::string d = buildDefinitions();
  return d;
}

}  // namespace

std::string MetricsEndpointPath(const std::string& runDir, std::string_view agentName, uint64_t hostID) {
  namespace fs = std::filesystem;
  return (fs::path(runDir) / fmt::format("{}_{}", agentName, hostID) / "ipc").lexically_normal().string();
}

void QuerySampleEncoder::Encode(const metrics::QuerySample& s, std::string& out) {
  if (!defined_) {
    out.append(definitions());
    defined_ = true;
  }
  std::string p;
  gob::RecordWriter w(p);
  auto str = [&](const std::string& v) {
    w.field(!v.empty(), [&](std::string& b) { gob::PutString(b, v); });
  };
  w.field(s.Query != 0, [&](std::string& b) { gob::PutUint(b, s.Query); });
  str(s.Database);
  str(s.User);
  str(s.Origin);
  w.field(s.Host != 0, [&](std::string& b) { gob::PutUint(b, s.Host); });
  w.field(s.Ts != 0, [&](std::string& b) { gob::PutUint(b, s.Ts); });
  w.field(s.Latency != 0, [&](std::string& b) { gob::PutFloat(b, s.Latency); });
  str(s.Text);
  w.field(s.Truncated, [&](std::string& b) { gob::PutBool(b, true); });
  str(s.SampleError);
  w.field(s.SampleWarnings != 0, [&](std::string& b) { gob::PutUint(b, s.SampleWarnings); });
  for (int i = 0; i < 4; ++i) w.field(false, [](std::string&) {});  // the explain fields, always empty
  str(s.ConnectionId);
  w.end();
  gob::PutMessage(out, kQuerySampleId, p);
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
      MetricAgentData d{static_cast<uint8_t>(rec->Uint("Type")), std::string(rec->String("Name")),
                        std::string(rec->String("Value"))};
      if (d.Type == 0) continue;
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
  if (storeExitRequest) storeExitRequest(link.exitRequest);
  (void)link.exitCompleted->recv();
  if (link.task.joinable()) link.task.join();
  if (quit) quit->send(1);
}

}  // namespace zurid::delivery
