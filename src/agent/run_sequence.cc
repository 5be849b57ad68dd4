#include "agent/run_sequence.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "agent/options.h"
#include "agent/self_metric_tasks.h"
#include "agent/signal_watch.h"
#include "agent/startup.h"
#include "delivery/aggregator_sender.h"
#include "delivery/api_client.h"
#include "delivery/checkin.h"
#include "delivery/digest_registration.h"
#include "delivery/metrics_link.h"
#include "delivery/profile.h"
#include "delivery/task_status.h"
#include "log/log.h"
#include "metrics/query_log.h"
#include "metrics/sample_metrics.h"
#include "metrics/sample_stats.h"
#include "metrics/ts.h"
#include "pgsql/handler.h"
#include "sys/privileges.h"
#include "sys/process_lock.h"
#include "sys/robustly.h"
#include "tcp/bindings.h"
#include "tcp/devices.h"
#include "tcp/processor_pool.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"
#include "util/mutex.h"
#include "util/task_group.h"
#include "util/text_forms.h"

namespace zurid::agent {
namespace {

using namespace std::chrono_literals;
using util::Chan;
using Signal = Chan<int>;

// Check-in names of the tasks.
constexpr std::string_view kSnifferRunTask = "sniffer.Run";
constexpr std::string_view kSendDigestsWrapperTask = "SendDigestsToAPI";
constexpr std::string_view kTrackDroppedSamplesTask = "trackDroppedSamples";
constexpr std::string_view kSampleSnifferEventsTask = "sampleSnifferEvents";
constexpr std::string_view kSampleSynResponseEventsTask = "sampleSynResponseEvents";
constexpr std::string_view kSampleLoginFailureEventsTask = "sampleLoginFailureEvents";
constexpr std::string_view kSamplePacketStatsTask = "samplePacketStats";

constexpr size_t kStatsCapacity = 32;
constexpr size_t kSamplesCapacity = 64;
constexpr size_t kConnectionEventsCapacity = 64;
constexpr size_t kSynResponseCapacity = 64;
constexpr util::Duration kNoDeviceWait = 60s;
constexpr util::Duration kSecondaryExitDelay = 10s;

// The candidates that carry at least one binding; a candidate without is asked again aloud,
// so that the reason shows in the log.
std::vector<std::string> selectDevices(const std::vector<std::string>& candidates, const Settings& s) {
  std::vector<std::string> selected;
  for (const auto& dev : candidates) {
    if (!tcp::DenormalizeBindings(s.Binding, s.SupportIPV6, true, dev).empty()) {
      selected.push_back(dev);
    } else {
      (void)tcp::DenormalizeBindings(s.Binding, s.SupportIPV6, false, dev);
    }
  }
  return selected;
}

}  // namespace

tcp::TcpConnectionHandlerFactory NewAgentHandlerFactory(const Settings& s,
                                                        std::shared_ptr<const digest::Settings> digest,
                                                        pgsql::EventSink& events,
                                                        pgsql::LoginEvents& loginEvents) {
  auto decoder = std::make_shared<pgsql::DecoderSettings>();
  decoder->loginEvents = &loginEvents;
  decoder->digest = std::move(digest);
  decoder->slowQueryTime = s.SlowQueryDuration;
  decoder->tagWithConnIdLevel = s.TagWithConnectionIdLevel;
  decoder->captureQueryFulltext = s.CaptureQueryFulltext;
  decoder->maxPreparedStmts = s.DecoderMaxPreparedStmts;
  // A statement too large to hold keeps what the digest and the longest sample read of it.
  const int64_t sampleLimit = s.MaxSampleLength <= 0 || s.MaxImportantSampleLength <= 0
                                  ? 0
                                  : std::max(s.MaxSampleLength, s.MaxImportantSampleLength);
  decoder->streamedPrefix = pgsql::StreamedPrefixFor(s.DigestLengthLimit, sampleLimit);
  return pgsql::NewHandlerFactory(&events, std::move(decoder));
}

std::string StartBanner(const Settings& s) {
  const std::string subsamplingDesc =
      s.captureSubsampling != 0 ? fmt::format("subsampling 2**{}, ", s.captureSubsampling) : "";
  const std::string ipv6status =
      std::string(s.SupportIPV6Trilean.Is("auto") ? "auto->" : "") + (s.SupportIPV6 ? "enabled" : "disabled");
  return fmt::format(
      "{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} maxDigestSlots={}, "
      "{}sending to {} and {}",
      kAgentName, AgentVersion(), s.CaptureMode, s.numProcs, s.hostID, s.rawBinding, ipv6status,
      s.MaxConnections, s.MaxQuerySlots, subsamplingDesc, s.aggregatorURI, s.apiUri);
}

std::map<std::string, std::string> ReportedConfig(const std::map<std::string, std::string>& current,
                                                  const std::vector<std::string>& masked) {
  std::map<std::string, std::string> out = current;
  for (const auto& name : masked) {
    if (auto it = out.find(name); it != out.end()) it->second.assign(it->second.size(), '*');
  }
  return out;
}

namespace {

// How long API requests may still take once a shutdown was asked for: short enough that an API
// that does not answer leaves a stopped agent well within a second.
constexpr util::Duration kApiCutoff = 300ms;
// The budget of the start-up API calls together.
constexpr util::Duration kStartupCallsBudget = 20s;

// Requests a stop of its source: a stop callback that forwards one stop to another.
struct Wake {
  std::stop_source* to;
  void operator()() const { to->request_stop(); }
};

// The agent while it runs: its tasks, the queues between them, and the order in which they
// start and stop. Tasks start consumers first; the group stops them producers first, so that
// every queue is drained into a consumer that still runs and every per-second task sends its
// last partial second.
class Agent {
 public:
  Agent(AgentContext& ctx, bool measureConnectionLatency, HandlerFactoryMaker makeHandlers)
      : ctx_(ctx),
        s_(ctx.settings),
        dry_(ctx.settings.dryRun),
        version_(AgentVersion()),
        measureConnectionLatency_(measureConnectionLatency),
        makeHandlers_(std::move(makeHandlers)) {}

  void Run() {
    // The process's signals ask for this agent's shutdown (also one asked for while it started).
    if (ctx_.signals) signalShutdown_.emplace(ctx_.signals->ShutdownToken(), Wake{&shutdown_});
    // One agent per monitored host; a supervisor's child runs under its parent's lock.
    sys::LockProcessOrExit(s_.lockDir, fmt::format("{}_{}", kAgentName, s_.hostID), IsSupervisorChild());
    log::Print(StartBanner(s_));
    startApiCutoff();
    openQueryLog();
    if (!s_.profiling.empty()) startProfiling();

    checkin_.emplace(*ctx_.api, ctx_.tasks, s_.hostID, kAgentName, version_, ctx_.manifest);
    startStartupCalls();
    // Live, the first second starts on a whole second; a file is read at once.
    if (!dry_ && s_.file.empty()) util::SleepUntil(shutdown_.get_token(), metrics::ToBoundary(1s));

    startDelivery();
    startSelfMetrics();
    startQueryEventConsumers();
    capture();

    // The main sniffer has stopped: close the sources and let every task drain, in order.
    tasks_.Stop();
    // A configuration fetch that never got an answer ends now.
    if (ctx_.transport) ctx_.transport->Cancel();
    log::Printf("{} version {} exiting main", kAgentName, version_);
  }

 private:
  // ---- Tasks -------------------------------------------------------------------------------

  // A task under the robust runner, reported under its check-in name when it has one.
  void startRobust(std::string thread, std::string_view checkinName,
                   std::function<void(std::stop_token)> body, util::TaskGroup::Step stop = {}) {
    std::vector<std::string_view> names;
    if (!checkinName.empty()) names.push_back(checkinName);
    startRobustAs(std::move(thread), std::move(names), std::move(body), std::move(stop));
  }

  // The same for a thread that does the work of several check-in tasks: each is reported
  // Started when a run of the body begins and Exited when it ends, in the order given. A failure
  // restarts the body whole, so every one of them is restarted with it.
  void startRobustAs(std::string thread, std::vector<std::string_view> checkinNames,
                     std::function<void(std::stop_token)> body, util::TaskGroup::Step stop = {}) {
    tasks_.Start(
        std::move(thread),
        [this, names = std::move(checkinNames), body = std::move(body)](std::stop_token token) {
          const std::function<void()> once = [&] {
            for (const std::string_view name : names) ctx_.tasks.Update(name, delivery::kTaskStarted, "");
            struct Exited {
              delivery::TaskStatusTable& tasks;
              const std::vector<std::string_view>& names;
              ~Exited() {
                for (const std::string_view name : names) tasks.Update(name, delivery::kTaskExited, "");
              }
            } guard{ctx_.tasks, names};
            body(token);
          };
          sys::Run(once, sys::RunOptions{s_.robustnessRate, s_.robustnessTimeout, true, util::Duration(0)});
        },
        std::move(stop));
  }

  // Once a shutdown was asked for, API requests get kApiCutoff to finish; then the transport
  // is closed, so that no task waits out an API that does not answer. Started first, stopped
  // last.
  void startApiCutoff() {
    tasks_.Start("zurid-apicutoff", [this](std::stop_token stop) {
      std::stop_source either;
      const std::stop_callback onStop(stop, Wake{&either});
      const std::stop_callback onShutdown(shutdown_.get_token(), Wake{&either});
      (void)util::SleepUntil(either.get_token(), util::SystemNow() + std::chrono::hours(24 * 365 * 100));
      if (stop.stop_requested()) return;
      if (util::SleepUntil(stop, util::SystemNow() + kApiCutoff) && ctx_.transport) ctx_.transport->Cancel();
    });
  }

  // The calls of start-up, beside capture and under one budget: the configuration report, the
  // first check-in and the start-up event (not in a dry run). The check-in loop sends the
  // check-in again every minute; the other two are not repeated. An orderly shutdown waits for
  // them (a capture file read to its end still reports the start).
  void startStartupCalls() {
    if (!s_.fetchConfig && dry_) return;
    tasks_.Start("zurid-startup", [this](std::stop_token) {
      const util::Time until = util::SystemNow() + kStartupCallsBudget;
      // A client of their own: its time-out is what is left of the budget.
      auto api = delivery::NewClient(s_.apiToken, s_.apiUri, ctx_.transport);
      bool spent = false;
      // A shutdown does not skip them (a short run still reports its start): once the API
      // cut-off has closed the transport, each fails at once.
      auto budget = [&] {
        if (spent) return false;
        api->timeout = until - util::SystemNow();
        if (api->timeout > util::Duration::zero()) return true;
        log::Warnf("start-up API calls: budget of {} spent", util::FormatDuration(kStartupCallsBudget));
        spent = true;
        return false;
      };
      if (s_.fetchConfig && budget())
        delivery::ReportConfig(*api, s_.hostID, kAgentName, ctx_.reportedConfig);
      if (dry_) return;
      if (budget())
        delivery::Checkin(*api, ctx_.tasks, s_.hostID, kAgentName, version_, ctx_.manifest).Send();
      if (budget()) delivery::SendStartupEvent(*api, s_.hostID, kAgentName, version_);
    });
  }

  void openQueryLog() {
    if (s_.QueryLogFileName.empty()) return;
    auto opened = metrics::QueryLog::Open(s_.QueryLogFileName, s_.QueryLogBufferSize);
    if (!opened) {
      log::Debugf("couldn't open {} to log queries", s_.QueryLogFileName);
      return;
    }
    queryLog_ = std::move(*opened);
    // Log rotation renames the file, then sends the hangup.
    if (ctx_.signals) {
      ctx_.signals->OnHangup([log = queryLog_.get(), name = s_.QueryLogFileName] {
        if (auto r = log->Reopen(); !r) log::Warnf("reopening the query log {}: {}", name, r.error().msg);
      });
    }
    // Stopped after the sample collector, its only writer: the last rows are flushed and the
    // file closed once nothing writes to it any more.
    tasks_.OnStop([this] {
      if (ctx_.signals) ctx_.signals->OnHangup({});
      queryLog_.reset();
    });
    tasks_.Start("zurid-querylog", [log = queryLog_.get()](std::stop_token stop) {
      metrics::FlushQueryLogEverySecond(*log, stop);
    });
  }

  void startProfiling() {
    delivery::PrepareProfile(s_.profiling);
    tasks_.Start("zurid-profiler", [this](std::stop_token stop) {
      if (auto r = delivery::Profile(*ctx_.api, s_.hostID, kAgentName, s_.profiling, stop); !r)
        log::Print(r.error().msg);
    });
  }

  // In a dry run nothing leaves: a queue's consumer only takes and drops what comes.
  template <class T>
  void startDrop(const std::string& name, const std::shared_ptr<Chan<T>>& queue) {
    tasks_.Start(
        name,
        [queue](std::stop_token) {
          while (queue->recv()) {
          }
        },
        [queue] { queue->close(); });
  }

  // The aggregator sender, the check-in and the digest registration: the consumers at the end
  // of the pipeline.
  void startDelivery() {
    if (dry_) {
      startDrop("zurid-stats-drop", stats_);
    } else {
      startRobust(
          "zurid-aggr", delivery::kAggregatorTaskName,
          [this](std::stop_token) {
            if (s_.aggregatorUseBinProto) {
              delivery::SendGobsToAggregator(*stats_, delivery::kMaxSampleAge, nullptr, s_.aggregatorURI,
                                             static_cast<int>(s_.sampleBatchSize));
            } else {
              delivery::SendToAggregator(*stats_, delivery::kMaxSampleAge, nullptr, s_.aggregatorURI);
            }
          },
          [this] { stats_->close(); });
      startRobust("zurid-checkin", {}, [this](std::stop_token stop) { checkin_->Loop(stop); });
      startRobust(
          "zurid-digests", kSendDigestsWrapperTask,
          [this](std::stop_token) {
            delivery::SendDigestsToAPI(*ctx_.api, static_cast<int>(s_.queryObfuscation), *apiQuery_, nullptr,
                                       delivery::Reporter(ctx_.tasks));
          },
          [this] { apiQuery_->close(); });
    }

    if (s_.DisableSampling) return;
    samples_ = std::make_shared<Chan<metrics::QuerySample>>(kSamplesCapacity);
    if (dry_) {
      startDrop("zurid-smpl-drop", samples_);
      return;
    }
    startRobust(
        "zurid-link", {},
        [this](std::stop_token) {
          delivery::ConnectToMetrics(
              samples_.get(), *ctx_.metricsState, nullptr, s_.runDir, s_.hostID,
              [this](std::shared_ptr<Signal> req) {
                util::Lock lk(linkExitMu_);
                linkExitRequest_ = std::move(req);
              },
              delivery::Reporter(ctx_.tasks), kMetricsAgentName);
        },
        [this] {
          samples_->close();
          util::Lock lk(linkExitMu_);
          if (linkExitRequest_) linkExitRequest_->close();
        });
  }

  // The self-metric tasks: each reads its input until it is closed and sends one sample a
  // second (its last, partial one when the input closes).
  void startSelfMetrics() {
    const SelfMetricOutput out{*stats_, s_.hostID, dry_};
    startRobust(
        "zurid-dropped", kTrackDroppedSamplesTask,
        [this, out](std::stop_token) { TrackDroppedSamples(*droppedSamples_, out); },
        [this] { droppedSamples_->close(); });
    startRobust(
        "zurid-conns", kSampleSnifferEventsTask,
        [this, out](std::stop_token) { SampleSnifferEvents(*connectionEvents_, out); },
        [this] { connectionEvents_->close(); });
    if (measureConnectionLatency_) {
      synResponses_ = std::make_shared<tcp::DurationChan>(kSynResponseCapacity);
      startRobust(
          "zurid-synlat", kSampleSynResponseEventsTask,
          [this, out](std::stop_token) { SampleSynResponseEvents(*synResponses_, out); },
          [this] { synResponses_->close(); });
    }
    startRobust(
        "zurid-logins", kSampleLoginFailureEventsTask,
        [this, out](std::stop_token) { SampleLoginFailureEvents(ctx_.loginEvents.Queue(), out); },
        [this] { ctx_.loginEvents.Queue().close(); });
  }

  // The decoders count their events into the metric sampler on their own threads, and every
  // event goes straight on to the sample collector there too: no queue hop and no thread to wake
  // per event (on a shared host each wake-up costs more than the work of many events). The
  // sampler's thread only flushes once a second and reports both tasks; a failure there runs it
  // again over the same counters.
  void startQueryEventConsumers() {
    metrics::SampleStatsOptions collectorOpts;
    collectorOpts.hostID = s_.hostID;
    collectorOpts.dryRun = dry_;
    collectorOpts.maxQuerySlots = s_.MaxQuerySlots;
    collectorOpts.maxSampleLength = s_.MaxSampleLength;
    collectorOpts.maxImportantSampleLength = s_.MaxImportantSampleLength;
    collectorOpts.chain.sampleMinFamilyTime = s_.SampleMinFamilyTime;
    collectorOpts.chain.sampleInterval = s_.SampleInterval;
    collectorOpts.chain.maxSampleSlots = s_.MaxSampleSlots;
    collectorOpts.configured = ctx_.sampleFilters;
    collectorOpts.queryLog = queryLog_.get();

    metrics::SampleMetricsOptions sampleOpts;
    sampleOpts.disableDbMetrics = s_.DisableDbMetrics;
    sampleOpts.disableUserMetrics = s_.DisableUserMetrics;
    sampleOpts.disableCallerMetrics = s_.DisableCallerMetrics;
    sampleOpts.disableTagging = s_.DisableTagging;
    sampleOpts.latencyHistogram = s_.LatencyHistogram;
    sampleOpts.latencyHistogramPeriod = s_.LatencyHistogramPeriod;
    sampleOpts.subsamplingScalingFactor = s_.SubsamplingScalingFactor;
    sampleOpts.queryAgentMetricName = kQueryAgentMetricName;
    auto collector = metrics::SampleCollector::New(
        collectorOpts,
        [q = apiQuery_](uint64_t id, std::string_view digest) {
          return delivery::QueueQueryDigest(delivery::Query{id, 0, "", std::string(digest)}, *q);
        },
        // The filters count whole seconds and minutes, once per event.
        samples_.get(), *droppedSamples_, util::CoarseSystemNow);
    if (!collector) throw util::Panic(collector.error().msg);
    collector_ = std::move(*collector);
    sampler_ = std::make_unique<metrics::SharedSampler>(
        s_.hostID, dry_, sampleOpts, delivery::Reporter(ctx_.tasks),
        [c = collector_.get()](const pgsql::EventPtr& e) { metrics::CollectEvent(*c, e); });
    handlerFactory_ = makeHandlers_(*sampler_);
    startRobustAs(
        "zurid-sampler", {metrics::kSampleMetricsTaskName, metrics::kSampleStatsTaskName},
        [this](std::stop_token stop) {
          // Only a dry run serves its ticks until stopped; otherwise the close (once every
          // decoder has stopped) ends the sampler, after its last partial second.
          sampler_->Run(*stats_, util::SystemNow, dry_ ? stop : std::stop_token{});
        },
        [this] { sampler_->Close(); });
  }

  // ---- Capture ------------------------------------------------------------------------------

  // Runs the sniffers: over the capture file, or one per device that carries a binding (the
  // last on this thread). Returns when the main sniffer has stopped.
  void capture() {
    // Shutdown stops every sniffer, also those still being made.
    const std::stop_callback stopSniffers(shutdown_.get_token(), [this] { ctx_.sniffers.StopAll(); });
    tcp::SnifferOptions opts;
    opts.supportIPv6 = s_.SupportIPV6;
    opts.captureResponses = true;
    opts.captureSubsampling = static_cast<uint8_t>(s_.captureSubsampling);
    opts.reassembly.streamLengthLimit = static_cast<int>(s_.ReassemblyPacketLimit);
    opts.reassembly.bufferBudget = s_.MaxBufferedBytes;
    opts.registry = &ctx_.sniffers;
    // The workers of the asynchronous capture mode: the agent's own, joined after every sniffer.
    pool_.emplace(std::max(2u, std::thread::hardware_concurrency()));
    opts.pool = &*pool_;

    if (!s_.file.empty()) {
      log::Printf("creating {} sniffer agent for file: {}", kAgentName, s_.file);
      auto made = tcp::NewTcpDumpSniffer(s_.file, s_.Binding, opts, synResponses_, handlerFactory_);
      if (!made) log::Fatalf("error creating sniffer: {}", made.error().msg);
      auto sniffer = adopt(std::move(*made), s_.file);
      dropPrivileges();
      ctx_.tasks.Update(kSnifferRunTask, delivery::kTaskStarted, "");
      runMain(sniffer, "file");
      return;
    }

    const std::vector<std::string> candidates = tcp::getDeviceList(
        s_.captureDevice.empty() ? std::vector<std::string>{} : std::vector{s_.captureDevice});
    log::Printf("Capture devices ({}) can be: {}", candidates.size(), util::FormatList(candidates));
    const std::vector<std::string> selected = selectDevices(candidates, s_);
    if (selected.empty()) {
      log::Printf("No capture device matched binding={}", s_.Binding);
      dropPrivileges();
      if (!dry_) util::SleepUntil(shutdown_.get_token(), util::SystemNow() + kNoDeviceWait);
    } else if (selected.size() != candidates.size()) {
      log::Printf("Capture devices ({}) will be: {}", selected.size(), util::FormatList(selected));
    }

    // The watchdog never opens a capture: when the devices or bindings change it ends the
    // agent, and its supervisor starts it again with the privileges that capture needs.
    tasks_.Start("zurid-watchdog", [this, candidates](std::stop_token stop) {
      tcp::Watchdog(
          candidates, s_.rawBinding, s_.SupportIPV6, ctx_.sniffers, stop,
          [this] {
            delivery::ReportInactivity(*checkin_, ctx_.tasks, *ctx_.api, s_.hostID, kAgentName, dry_,
                                       tcp::kMaxInactivityMinutes);
          },
          [this] { RequestShutdown(); });
    });

    // Every capture handle is opened before the privileges go.
    std::vector<std::shared_ptr<tcp::TcpConnectionSniffer>> sniffers;
    for (size_t i = 0; i < selected.size(); ++i) {
      const std::string& dev = selected[i];
      log::Printf("creating {} sniffer agent for device {} of {}: {}", kAgentName, i + 1, selected.size(),
                  dev);
      auto made = tcp::NewTcpConnectionSniffer(
          dev, s_.Binding, static_cast<int>(s_.captureBuflen), static_cast<int>(s_.captureSnaplen),
          static_cast<int>(s_.captureTimeout), opts, synResponses_, handlerFactory_);
      if (!made) log::Fatalf("error creating sniffer: {}", made.error().msg);
      sniffers.push_back(adopt(std::move(*made), dev));
    }
    if (!sniffers.empty()) dropPrivileges();
    for (size_t i = 0; i < sniffers.size(); ++i) {
      const std::string& dev = selected[i];
      auto sniffer = sniffers[i];
      if (i == 0) ctx_.tasks.Update(kSnifferRunTask, delivery::kTaskStarted, "");
      if (i + 1 == sniffers.size()) {
        runMain(sniffer, dev);
        break;
      }
      // A secondary sniffer that stops on its own ends the agent ten seconds later.
      tasks_.Start(
          "zurid-sniff-" + dev,
          [this, sniffer, dev](std::stop_token stop) {
            sniffer->Run(static_cast<int>(s_.MaxConnections));
            if (!util::SleepUntil(stop, util::SystemNow() + kSecondaryExitDelay)) return;
            log::Println("Forcing exit from", dev, "sniffer");
            RequestShutdown();
          },
          [this] { ctx_.sniffers.StopAll(); });
    }
    // Live capture ends only when the agent is asked to end: what remains is bounded by the
    // grace period.
    RequestShutdown();
  }

  // Once the capture, the lock and the log files are open: with run-as, becomes that user
  // (from root, no capability is left); an ordinary user given capabilities for capture (a
  // service manager's ambient set, file capabilities) drops them all. The agent never opens a
  // capture again (a changed network ends it, see the watchdog).
  void dropPrivileges() {
    if (!s_.runAs.empty()) {
      if (auto r = sys::RunAs(s_.runAs); !r) log::Fatal(r.error().msg);
      log::Printf("running as {} (uid {}, gid {})", s_.runAs, ::getuid(), ::getgid());
    }
    if (::geteuid() == 0) return;
    if (const long long caps = sys::EffectiveCapabilities(); caps > 0) {
      if (auto r = sys::DropAllCapabilities(); !r) {
        log::Warn(r.error().msg);
      } else {
        log::Printf("capture is open: dropped the capabilities {:x}", caps);
      }
    }
  }

  // Sets up a new sniffer and starts its packet statistics task.
  std::shared_ptr<tcp::TcpConnectionSniffer> adopt(std::unique_ptr<tcp::TcpConnectionSniffer> made,
                                                   const std::string& name) {
    std::shared_ptr<tcp::TcpConnectionSniffer> sniffer = std::move(made);
    sniffer->ReportIncompletePayload(s_.SnifferReportIncompletePayload);
    sniffer->SetSyncMode(static_cast<tcp::CapSyncMode>(s_.captureModeVal));
    sniffer->ConnectionEvent = connectionEvents_;
    const SelfMetricOutput out{*stats_, s_.hostID, dry_};
    startRobust("zurid-pstats", kSamplePacketStatsTask,
                [sniffer, name, out](std::stop_token stop) { SamplePacketStats(name, *sniffer, out, stop); });
    return sniffer;
  }

  // Runs the main sniffer (the check-in's "sniffer.Run") on a task of its own and waits until it
  // has stopped: at the end of the file, or when the agent is asked to end.
  void runMain(const std::shared_ptr<tcp::TcpConnectionSniffer>& sniffer, const std::string& name) {
    tasks_.Start(
        "zurid-sniff-" + name,
        [this, sniffer](std::stop_token) {
          sniffer->Run(static_cast<int>(s_.MaxConnections));
          ctx_.tasks.Update(kSnifferRunTask, delivery::kTaskExited, "");
          mainStopped_.count_down();
        },
        [this] { ctx_.sniffers.StopAll(); });
    mainStopped_.wait();
  }

  void RequestShutdown() {
    shutdown_.request_stop();
    if (ctx_.signals) ctx_.signals->RequestShutdown();  // the grace period starts
  }

  AgentContext& ctx_;
  const Settings& s_;
  const bool dry_;
  const std::string version_;
  const bool measureConnectionLatency_;
  const HandlerFactoryMaker makeHandlers_;

  // Asked for by a signal, the watchdog or a secondary sniffer that stopped.
  std::stop_source shutdown_;
  std::optional<std::stop_callback<Wake>> signalShutdown_;
  std::optional<delivery::Checkin> checkin_;
  std::latch mainStopped_{1};
  std::unique_ptr<metrics::QueryLog> queryLog_;

  // The queues between the tasks.
  std::shared_ptr<Chan<metrics::Sample>> stats_ = std::make_shared<Chan<metrics::Sample>>(kStatsCapacity);
  std::shared_ptr<delivery::DigestQueue> apiQuery_ =
      std::make_shared<delivery::DigestQueue>(static_cast<size_t>(s_.QueueSize));
  std::shared_ptr<Chan<metrics::QuerySample>> samples_;  // none when sampling is off
  std::shared_ptr<Chan<metrics::SampleState>> droppedSamples_ =
      std::make_shared<Chan<metrics::SampleState>>(static_cast<size_t>(s_.QueueSize));
  std::shared_ptr<tcp::ConnectionEventChan> connectionEvents_ =
      std::make_shared<tcp::ConnectionEventChan>(kConnectionEventsCapacity);
  std::shared_ptr<tcp::DurationChan> synResponses_;
  util::Mutex linkExitMu_;
  std::shared_ptr<Signal> linkExitRequest_ ZURID_GUARDED_BY(linkExitMu_);  // set by the sibling link
  // The decoders' events are counted by the sampler (made before the capture starts). After the
  // queues it writes to, so that it goes first; before the pool, whose workers' decoders put to it.
  std::unique_ptr<metrics::SampleCollector> collector_;
  std::unique_ptr<metrics::SharedSampler> sampler_;
  tcp::TcpConnectionHandlerFactory handlerFactory_;
  std::optional<tcp::ProcessorPool> pool_;

  // Declared last: destroyed (stopped and joined) first, while everything above still exists.
  util::TaskGroup tasks_;
};

}  // namespace

void RunSnifferAgent(AgentContext& ctx, bool measureConnectionLatency, HandlerFactoryMaker makeHandlers) {
  Agent(ctx, measureConnectionLatency, std::move(makeHandlers)).Run();
}

}  // namespace zurid::agent
