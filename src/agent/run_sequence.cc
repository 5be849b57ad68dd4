#include "agent/run_sequence.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "agent/options.h"
#include "agent/self_metric_tasks.h"
#include "agent/startup.h"
#include "delivery/aggregator_sender.h"
#include "delivery/api_client.h"
#include "delivery/checkin.h"
#include "delivery/digest_registration.h"
#include "delivery/task_status.h"
#include "log/log.h"
#include "metrics/fanout.h"
#include "metrics/query_log.h"
#include "metrics/sample_metrics.h"
#include "metrics/sample_stats.h"
#include "metrics/ts.h"
#include "pgsql/handler.h"
#include "sys/metrics_link.h"
#include "sys/process_lock.h"
#include "sys/robustly.h"
#include "sys/signals.h"
#include "tcp/bindings.h"
#include "tcp/devices.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"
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
constexpr size_t kFanOutCapacity = 1024;
constexpr size_t kConnectionEventsCapacity = 64;
constexpr size_t kSynResponseCapacity = 64;
constexpr util::Duration kNoDeviceWait = 60s;
constexpr util::Duration kSecondaryExitDelay = 10s;

sys::RunOptions robustlyOptions() {
  const Settings& s = settings();
  return sys::RunOptions{s.robustnessRate, s.robustnessTimeout, true, util::Duration(0)};
}

[[noreturn]] void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The body of a task with a check-in name: "Started" when it begins, "Exited" when it ends,
// also by a failure (the robust runner then records "Started" again on the restart).
void reported(std::string_view name, const std::function<void()>& body) {
  delivery::Update(name, delivery::kTaskStarted, "");
  struct exited {
    std::string_view name;
    ~exited() { delivery::Update(name, delivery::kTaskExited, ""); }
  } guard{name};
  body();
}

// A plain task: runs once on a thread of its own for the rest of the process.
void startPlain(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// A task under the robust runner, reported under `name` when it has one; `after` runs once
// the body has returned normally.
void startRobust(std::string_view name, std::function<void()> body, std::function<void()> after = {}) {
  std::thread([name, body = std::move(body), after = std::move(after)] {
    const std::function<void()> run =
        name.empty() ? body : std::function<void()>([&] { reported(name, body); });
    sys::Run(run, robustlyOptions());
    if (after) after();
  }).detach();
}

// Sends the time on every whole second, without waiting for a slow reader (a tick that finds
// the last one unread is skipped).
std::shared_ptr<Chan<util::Time>> secondTicks() {
  auto ticks = std::make_shared<Chan<util::Time>>(1);
  startPlain([ticks] {
    for (;;) {
      std::this_thread::sleep_until(metrics::ToBoundary(1s));
      (void)ticks->try_send(util::SystemNow());
    }
  });
  return ticks;
}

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

tcp::SnifferOptions snifferOptions(const Settings& s, tcp::SnifferRegistry& registry) {
  tcp::SnifferOptions o;
  o.supportIPv6 = s.SupportIPV6;
  o.captureResponses = true;
  o.captureSubsampling = static_cast<uint8_t>(s.captureSubsampling);
  o.reassembly.streamLengthLimit = static_cast<int>(s.ReassemblyPacketLimit);
  o.reassembly.bufferBudget = s.MaxBufferedBytes;
  o.registry = &registry;
  return o;
}

// What the run sequence sets on every sniffer after creating it.
void configureSniffer(tcp::TcpConnectionSniffer& sniffer, const Settings& s,
                      const std::shared_ptr<tcp::ConnectionEventChan>& lruChannel) {
  sniffer.ReportIncompletePayload(s.SnifferReportIncompletePayload);
  sniffer.SetSyncMode(static_cast<tcp::CapSyncMode>(s.captureModeVal));
  sniffer.ConnectionEvent = lruChannel;
}

}  // namespace

const std::shared_ptr<pgsql::EventQueue>& QueryEvents() {
  static const auto q = std::make_shared<pgsql::EventQueue>(pgsql::kEventQueueCapacity);
  return q;
}

const std::shared_ptr<Chan<sys::MetricAgentData>>& MetricsState() {
  static const auto q = std::make_shared<Chan<sys::MetricAgentData>>(sys::kMetricsStateCapacity);
  return q;
}

tcp::TcpConnectionHandlerFactory NewAgentHandlerFactory(const Settings& s) {
  auto decoder = std::make_shared<pgsql::DecoderSettings>();
  decoder->slowQueryTime = s.SlowQueryDuration;
  decoder->tagWithConnIdLevel = s.TagWithConnectionIdLevel;
  decoder->captureQueryFulltext = s.CaptureQueryFulltext;
  decoder->maxPreparedStmts = s.DecoderMaxPreparedStmts;
  // A statement too large to hold keeps what the digest and the longest sample read of it.
  const int64_t sampleLimit = s.MaxSampleLength <= 0 || s.MaxImportantSampleLength <= 0
                                  ? 0
                                  : std::max(s.MaxSampleLength, s.MaxImportantSampleLength);
  decoder->streamedPrefix = pgsql::StreamedPrefixFor(s.DigestLengthLimit, sampleLimit);
  return pgsql::NewHandlerFactory(QueryEvents().get(), std::move(decoder));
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

std::map<std::string, std::string> ReportedConfig(const std::map<std::string, std::string>& current) {
  std::map<std::string, std::string> out = current;
  for (const auto& name : AgentConfig().Masked) {
    if (auto it = out.find(name); it != out.end()) it->second.assign(it->second.size(), '*');
  }
  return out;
}

void RunSnifferAgent(const std::string& manifest, bool measureConnectionLatency,
                     tcp::TcpConnectionHandlerFactory handlerFactory) {
  const Settings& s = settings();
  const std::string version = AgentVersion();
  const bool dry = s.dryRun;

  // One agent per monitored host; a supervisor's child runs under its parent's lock.
  sys::LockProcessOrExit(s.lockDir, fmt::format("{}_{}", kAgentName, s.hostID), IsSupervisorChild());

  log::Print(StartBanner(s));
  sys::StartSignalHandler(log::GetOutput(), kAgentName, version);

  const auto api = delivery::ApiClient();
  if (s.fetchConfig) {
    delivery::ReportConfig(*api, s.hostID, kAgentName, ReportedConfig(AgentConfig().CurrentConfig()));
  }

  std::unique_ptr<metrics::QueryLog> queryLog;
  std::jthread queryLogFlusher;
  if (!s.QueryLogFileName.empty()) {
    if (auto opened = metrics::QueryLog::Open(s.QueryLogFileName, s.QueryLogBufferSize); !opened) {
      log::Debugf("couldn't open {} to log queries", s.QueryLogFileName);
    } else {
      queryLog = std::move(*opened);
      queryLogFlusher = std::jthread(
          [log = queryLog.get()](std::stop_token stop) { metrics::FlushQueryLogEverySecond(*log, stop); });
    }
  }

  if (!s.profiling.empty()) {
    startPlain([&s] {
      if (auto r = Profile(s.hostID, kAgentName, s.profiling); !r) log::Print(r.error().msg);
    });
  }

  delivery::Setup(kAgentName, version, manifest, api);
  if (!dry) {
    delivery::Send(s.hostID);
    delivery::SendStartupEvent(*api, s.hostID, kAgentName, version);
    std::this_thread::sleep_until(metrics::ToBoundary(1s));
  }

  auto stats = std::make_shared<Chan<metrics::Sample>>(kStatsCapacity);
  auto apiQuery = std::make_shared<delivery::DigestQueue>(static_cast<size_t>(s.QueueSize));

  std::shared_ptr<Chan<metrics::QuerySample>> samples;
  std::shared_ptr<Signal> quitSendSamples;
  if (!s.DisableSampling) {
    samples = std::make_shared<Chan<metrics::QuerySample>>(kSamplesCapacity);
    if (dry) {
      quitSendSamples = std::make_shared<Signal>(0);
      startPlain([samples, quitSendSamples] {
        while (samples->recv()) {
        }
        quitSendSamples->send(1);
      });
    }
  }
  // Set by the metrics-agent link once it has one; closed by shutdown.
  struct exitRequestSlot {
    std::mutex mu;
    std::shared_ptr<Signal> req;
  };
  auto connectMetricsExitRequest = std::make_shared<exitRequestSlot>();
  if (!dry) {
    quitSendSamples = std::make_shared<Signal>(0);
    startRobust({}, [&s, connectMetricsExitRequest, samples, quitSendSamples] {
      sys::ConnectToMetrics(
          samples.get(), *MetricsState(), quitSendSamples.get(), s.runDir, s.hostID,
          [slot = connectMetricsExitRequest](std::shared_ptr<Signal> req) {
            std::lock_guard lk(slot->mu);
            slot->req = std::move(req);
          },
          delivery::Update, kMetricsAgentName);
    });
  }

  auto quitSendQuery = std::make_shared<Signal>(0);
  auto quitSendAgg = std::make_shared<Signal>(0);
  auto quitNetWatchdog = std::make_shared<Signal>(0);
  auto quitSampleStats = std::make_shared<Signal>(0);

  if (!dry) {
    auto ticks = secondTicks();
    startRobust({}, [&s, ticks] { delivery::SendLoop(s.hostID, *ticks); });
    startRobust(kSendDigestsWrapperTask, [&s, api, apiQuery, quitSendQuery] {
      delivery::SendDigestsToAPI(*api, static_cast<int>(s.queryObfuscation), *apiQuery, quitSendQuery.get());
    });
  }

  // Read from a file, events come far faster than live traffic brings them: the fan-out then
  // waits for its consumers instead of dropping what they cannot take at once.
  auto queryEventFan = metrics::FanOut(QueryEvents(), 2, kFanOutCapacity, s.blockFanout || !s.file.empty());
  queryEventFan.task.detach();

  auto droppedSamples = std::make_shared<Chan<metrics::SampleState>>(static_cast<size_t>(s.QueueSize));
  const SelfMetricOutput out{*stats, s.hostID, dry};

  // The per-second producers of the statistics queue end when their inputs close, after sending
  // what the current second holds; shutdown waits for them before it closes the queue.
  auto quitSampleMetrics = std::make_shared<Signal>(0);
  auto quitTrackDropped = std::make_shared<Signal>(0);
  auto quitSnifferEvents = std::make_shared<Signal>(0);

  metrics::SampleMetricsOptions sampleOpts;
  sampleOpts.disableDbMetrics = s.DisableDbMetrics;
  sampleOpts.disableUserMetrics = s.DisableUserMetrics;
  sampleOpts.disableCallerMetrics = s.DisableCallerMetrics;
  sampleOpts.disableTagging = s.DisableTagging;
  sampleOpts.subsamplingScalingFactor = s.SubsamplingScalingFactor;
  sampleOpts.queryAgentMetricName = kQueryAgentMetricName;
  startRobust(
      metrics::kSampleMetricsTaskName,
      [&s, in = queryEventFan.outputs[0], stats, sampleOpts] {
        metrics::SampleMetrics(*in, *stats, s.hostID, s.dryRun, sampleOpts, delivery::Update);
      },
      [quitSampleMetrics] { quitSampleMetrics->send(1); });
  startRobust(
      kTrackDroppedSamplesTask, [droppedSamples, out] { TrackDroppedSamples(*droppedSamples, out); },
      [quitTrackDropped] { quitTrackDropped->send(1); });

  metrics::SampleStatsOptions collectorOpts;
  collectorOpts.hostID = s.hostID;
  collectorOpts.dryRun = dry;
  collectorOpts.maxQuerySlots = s.MaxQuerySlots;
  collectorOpts.maxSampleLength = s.MaxSampleLength;
  collectorOpts.maxImportantSampleLength = s.MaxImportantSampleLength;
  collectorOpts.chain.sampleMinFamilyTime = s.SampleMinFamilyTime;
  collectorOpts.chain.sampleInterval = s.SampleInterval;
  collectorOpts.chain.maxSampleSlots = s.MaxSampleSlots;
  collectorOpts.configured = SampleFilters();
  collectorOpts.queryLog = queryLog.get();
  startRobust(
      metrics::kSampleStatsTaskName,
      [collectorOpts, in = queryEventFan.outputs[1], apiQuery, samples, droppedSamples] {
        auto collector = metrics::SampleCollector::New(
            collectorOpts,
            [apiQuery](uint64_t id, std::string_view digest) {
              return delivery::QueueQueryDigest(delivery::Query{id, 0, "", std::string(digest)}, *apiQuery);
            },
            samples.get(), *droppedSamples);
        if (!collector) throw util::Panic(collector.error().msg);
        metrics::RunSampleStats(*in, **collector);
      },
      [quitSampleStats] { quitSampleStats->send(1); });

  auto lruChannel = std::make_shared<tcp::ConnectionEventChan>(kConnectionEventsCapacity);
  startRobust(
      kSampleSnifferEventsTask, [lruChannel, out] { SampleSnifferEvents(*lruChannel, out); },
      [quitSnifferEvents] { quitSnifferEvents->send(1); });

  std::shared_ptr<tcp::DurationChan> synResponseChan;
  if (measureConnectionLatency) {
    synResponseChan = std::make_shared<tcp::DurationChan>(kSynResponseCapacity);
    startRobust(kSampleSynResponseEventsTask,
                [synResponseChan, out] { SampleSynResponseEvents(*synResponseChan, out); });
  }

  auto loginEventsDone = std::make_shared<Chan<bool>>(0);
  const auto loginEvents = NewLoginEvents();
  startRobust(kSampleLoginFailureEventsTask,
              [loginEventsDone, out] { SampleLoginFailureEvents(out, *loginEventsDone); });

  if (dry) {
    startPlain([stats] {
      while (stats->recv()) {
      }
    });
  } else {
    startRobust(delivery::kAggregatorTaskName, [&s, stats, quitSendAgg] {
      if (s.aggregatorUseBinProto) {
        delivery::SendGobsToAggregator(*stats, delivery::kMaxSampleAge, quitSendAgg.get(), s.aggregatorURI,
                                       static_cast<int>(s.sampleBatchSize));
      } else {
        delivery::SendToAggregator(*stats, delivery::kMaxSampleAge, quitSendAgg.get(), s.aggregatorURI);
      }
    });
  }

  // Capture. The sniffers live as long as the process: the packet statistics tasks and the
  // watchdog reach them until the end.
  static tcp::SnifferRegistry registry;
  const tcp::SnifferOptions sniffOpts = snifferOptions(s, registry);
  auto startPacketStats = [out](const std::string& name, std::shared_ptr<tcp::TcpConnectionSniffer> sniffer) {
    startRobust(kSamplePacketStatsTask, [name, sniffer, out] { SamplePacketStats(name, *sniffer, out); });
  };
  if (!s.file.empty()) {
    log::Printf("creating {} sniffer agent for file: {}", kAgentName, s.file);
    auto made = tcp::NewTcpDumpSniffer(s.file, s.Binding, sniffOpts, synResponseChan, handlerFactory);
    if (!made) log::Fatalf("error creating sniffer: {}", made.error().msg);
    std::shared_ptr<tcp::TcpConnectionSniffer> sniffer = std::move(*made);
    configureSniffer(*sniffer, s, lruChannel);
    startPacketStats(s.file, sniffer);
    delivery::Update(kSnifferRunTask, delivery::kTaskStarted, "");
    sniffer->Run(static_cast<int>(s.MaxConnections));
    delivery::Update(kSnifferRunTask, delivery::kTaskExited, "");
  } else {
    const std::vector<std::string> candidates = tcp::getDeviceList(
        s.captureDevice.empty() ? std::vector<std::string>{} : std::vector{s.captureDevice});
    log::Printf("Capture devices ({}) can be: {}", candidates.size(), util::FormatList(candidates));
    const std::vector<std::string> selected = selectDevices(candidates, s);
    if (selected.empty()) {
      log::Printf("No capture device matched binding={}", s.Binding);
      if (!dry) std::this_thread::sleep_for(kNoDeviceWait);
    } else if (selected.size() != candidates.size()) {
      log::Printf("Capture devices ({}) will be: {}", selected.size(), util::FormatList(selected));
    }

    std::function<void()> onInactivity = [&s, api] {
      delivery::ReportInactivity(*api, s.hostID, kAgentName, s.dryRun, tcp::kMaxInactivityMinutes);
    };
    startPlain([candidates, &s, quitNetWatchdog, onInactivity] {
      tcp::Watchdog(candidates, s.rawBinding, s.SupportIPV6, registry, quitNetWatchdog, onInactivity,
                    exitProcess);
    });

    for (size_t i = 0; i < selected.size(); ++i) {
      const std::string& dev = selected[i];
      log::Printf("creating {} sniffer agent for device {} of {}: {}", kAgentName, i + 1, selected.size(),
                  dev);
      auto made = tcp::NewTcpConnectionSniffer(
          dev, s.Binding, static_cast<int>(s.captureBuflen), static_cast<int>(s.captureSnaplen),
          static_cast<int>(s.captureTimeout), sniffOpts, synResponseChan, handlerFactory);
      if (!made) log::Fatalf("error creating sniffer: {}", made.error().msg);
      std::shared_ptr<tcp::TcpConnectionSniffer> sniffer = std::move(*made);
      configureSniffer(*sniffer, s, lruChannel);
      startPacketStats(dev, sniffer);
      if (i == 0) delivery::Update(kSnifferRunTask, delivery::kTaskStarted, "");
      if (i + 1 < selected.size()) {
        startPlain([sniffer, dev, maxConn = static_cast<int>(s.MaxConnections)] {
          sniffer->Run(maxConn);
          std::this_thread::sleep_for(kSecondaryExitDelay);
          log::Println("Forcing exit from", dev, "sniffer");
          exitProcess(0);
        });
      } else {
        sniffer->Run(static_cast<int>(s.MaxConnections));
        delivery::Update(kSnifferRunTask, delivery::kTaskExited, "");
      }
    }
  }

  // Shutdown: each producer's input is closed before its "finished" signal is awaited.
  QueryEvents()->close();
  quitNetWatchdog->close();
  lruChannel->close();
  quitSampleStats->recv();
  droppedSamples->close();
  if (samples) samples->close();
  {
    std::lock_guard lk(connectMetricsExitRequest->mu);
    if (connectMetricsExitRequest->req) connectMetricsExitRequest->req->close();
  }
  if (quitSendSamples) quitSendSamples->recv();
  loginEvents->close();
  loginEventsDone->recv();
  apiQuery->close();
  if (!dry) quitSendQuery->recv();
  // The last partial second of every per-second producer goes out before the queue closes (in
  // dry-run mode nothing leaves, and the metric sampler keeps ticking until the process ends).
  if (!dry) quitSampleMetrics->recv();
  quitTrackDropped->recv();
  quitSnifferEvents->recv();
  stats->close();
  if (!dry) quitSendAgg->recv();
  log::Printf("{} version {} exiting main", kAgentName, version);

  if (synResponseChan) synResponseChan->close();
  if (queryLog) {
    queryLogFlusher.request_stop();
    queryLogFlusher.join();
    queryLog.reset();  // flushes and closes
  }
}

}  // namespace zurid::agent
