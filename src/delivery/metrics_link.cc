#include "delivery/metrics_link.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "log/log.h"
#include "util/event_fd.h"
#include "util/gob_decoder.h"

namespace zurid::delivery {
namespace gob = util::gob;

std::string MetricsEndpointPath(const std::string& runDir, std::string_view agentName, uint64_t hostID) {
  namespace fs = std::filesystem;
  return (fs::path(runDir) / fmt::format("{}_{}", agentName, hostID) / "ipc").lexically_normal().string();
}

namespace {

// The length of the whole messages at the front of a stream's bytes: a message is its byte
// count (one byte, or a length byte and up to eight more) and that many bytes. A count that
// cannot be one gives everything, for the decoder to refuse.
std::size_t wholeMessages(std::string_view b) {
  std::size_t at = 0;
  while (at < b.size()) {
    const auto b0 = static_cast<uint8_t>(b[at]);
    std::size_t head = 1;
    uint64_t count = b0;
    if (b0 >= 0x80) {
      head += static_cast<std::size_t>(-static_cast<int8_t>(b0));
      if (head > 9) return b.size();
      if (b.size() - at < head) break;
      count = 0;
      for (std::size_t i = 1; i < head; ++i) count = count << 8 | static_cast<uint8_t>(b[at + i]);
    }
    if (count > gob::Decoder::kMaxMessage) return b.size();
    if (b.size() - at - head < count) break;
    at += head + count;
  }
  return at;
}

class ServerVarsReader final : public CommHandler {
 public:
  ServerVarsReader(util::Chan<MetricAgentData>& metricState, StatusFn status)
      : metricState_(metricState), status_(std::move(status)) {}

  void Open() override {
    pending_.clear();
    whole_.clear();
    failing_ = false;
    // One decoder stream per connection; it reads only whole messages, so that running out of
    // them is its "EOF" between messages, never a message cut in two.
    dec_ = std::make_unique<gob::Decoder>([this](char* buf, std::size_t n) -> util::Result<std::size_t> {
      const std::size_t k = std::min(n, whole_.size());
      std::copy_n(whole_.data(), k, buf);
      whole_.erase(0, k);
      return k;
    });
  }
  short SocketEvents() const override { return POLLIN; }

  std::optional<CommFuncExitcode> Step(Conn& conn) override {
    char buf[4096];
    for (;;) {
      auto r = conn.Read(buf, sizeof buf);
      if (!r) return fail(r.error().msg);
      const std::optional<std::size_t> got = r.value();
      if (!got.has_value()) return std::nullopt;  // nothing more for now
      if (*got == 0) return fail(pending_.empty() ? "EOF" : "unexpected EOF");
      pending_.append(buf, *got);
      const std::size_t n = wholeMessages(pending_);
      whole_.append(pending_, 0, n);
      pending_.erase(0, n);
      if (auto code = decode()) return code;
    }
  }

 private:
  std::optional<CommFuncExitcode> decode() {
    for (;;) {
      auto rec = dec_->Next();
      if (!rec) {
        if (rec.error().msg == "EOF" && whole_.empty()) return std::nullopt;
        return fail(rec.error().msg);
      }
      MetricAgentData d = util::DecodeMetricAgentData(*rec);
      if (d.Type == 0) continue;
      if (metricState_.try_send(std::move(d))) {
        report("OK");
        if (failing_) log::Print("collectServerVars: metricState sent");
        failing_ = false;
      } else {
        report("Error");
        if (!failing_) log::Warn("collectServerVars: cannot send metricState");
        failing_ = true;
      }
    }
  }

  CommFuncExitcode fail(const std::string& why) {
    log::Warn("error reading server vars: ", why);
    report("Error");
    return kCommRestart;
  }

  void report(std::string_view what) const {
    if (status_) status_(kCollectServerVarsTaskName, what, "");
  }

  util::Chan<MetricAgentData>& metricState_;
  StatusFn status_;
  std::unique_ptr<gob::Decoder> dec_;  // one per connection
  std::string pending_;                // bytes of a message not yet whole
  std::string whole_;                  // whole messages the decoder has not read yet
  bool failing_ = false;
};

class SampleWriter final : public CommHandler {
 public:
  SampleWriter(util::Chan<metrics::QuerySample>* samples, StatusFn status)
      : samples_(samples), status_(std::move(status)) {
    if (samples_) samples_->notify(&wake_);
  }
  ~SampleWriter() override {
    if (samples_) samples_->notify(nullptr);
  }
  SampleWriter(const SampleWriter&) = delete;
  SampleWriter& operator=(const SampleWriter&) = delete;

  void Open() override {
    report("Started");
    enc_ = QuerySampleEncoder();
    out_.clear();
  }
  void Close() override { report("Exited"); }
  // Room on the socket while a sample is half written, else the next sample.
  short SocketEvents() const override { return out_.empty() ? 0 : POLLOUT; }
  int WakeFd() const override { return samples_ && out_.empty() ? wake_.Fd() : -1; }
  bool Pending() const override { return !out_.empty() || (samples_ && samples_->size() > 0); }

  std::optional<CommFuncExitcode> Step(Conn& conn) override {
    if (!samples_) return std::nullopt;  // sampling is off: the connection only carries records in
    for (;;) {
      if (!out_.empty()) {
        auto n = conn.Write(out_);
        if (!n) {
          log::Warn("error encoding sample: ", n.error().msg);
          report("Error");
          return kCommRestart;
        }
        out_.erase(0, *n);
        if (!out_.empty()) return std::nullopt;
        report("OK");
      }
      wake_.Drain();
      auto s = samples_->try_recv();
      if (!s) {
        if (samples_->closed()) return kCommExit;
        return std::nullopt;
      }
      enc_.Encode(*s, out_);
    }
  }

 private:
  void report(std::string_view what) const {
    if (status_) status_(kForwardSamplesTaskName, what, "");
  }

  util::Chan<metrics::QuerySample>* samples_;
  StatusFn status_;
  util::EventFd wake_;  // the samples queue's
  QuerySampleEncoder enc_;
  std::string out_;  // the sample being written
};

}  // namespace

CommHandlerPtr collectServerVars(util::Chan<MetricAgentData>& metricState, StatusFn status) {
  return std::make_unique<ServerVarsReader>(metricState, std::move(status));
}

CommHandlerPtr forwardSamples(util::Chan<metrics::QuerySample>* samples, StatusFn status) {
  return std::make_unique<SampleWriter>(samples, std::move(status));
}

void ConnectToMetrics(util::Chan<metrics::QuerySample>* samples, util::Chan<MetricAgentData>& metricState,
                      util::Chan<int>* quit, const std::string& runDir, uint64_t hostID,
                      const std::function<void(std::shared_ptr<util::Chan<int>>)>& storeExitRequest,
                      const StatusFn& status, std::string_view agentName, LinkTimings timings) {
  std::vector<CommHandlerPtr> handlers;
  handlers.push_back(collectServerVars(metricState, status));
  handlers.push_back(forwardSamples(samples, status));
  auto exitRequest = std::make_shared<util::Chan<int>>(0);
  if (storeExitRequest) storeExitRequest(exitRequest);
  RunLink(MetricsEndpointPath(runDir, agentName, hostID), std::string(kConnectToMetricsTaskName),
          std::move(handlers), *exitRequest, status, timings);
  if (quit) quit->send(1);
}

}  // namespace zurid::delivery
