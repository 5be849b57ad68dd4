#include "agent/startup.h"

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "agent/options.h"
#include "agent/run_sequence.h"
#include "agent/signal_watch.h"
#include "agent_generated/static_info.h"
#include "delivery/api_client.h"
#include "digest/settings.h"
#include "log/log.h"
#include "metrics/sample_filter.h"
#include "net/setup.h"
#include "tcp/bindings.h"
#include "util/error.h"
#include "util/task_group.h"
#include "util/text_forms.h"

namespace zurid::agent {
namespace {

constexpr int64_t kMaxDigestLimit = 2147483583;

// The digest settings from the length limit, the tag delimiters, the collapsible identifier
// prefixes (`digest-pfx-collapse`) and the ignored comment tags (`tag-blacklist`). A
// tag-delimiters value that is not two characters is refused there and stops start-up.
util::Result<digest::Settings> configureDigest(const Settings& s) {
  return digest::Settings::Make(s.maxDigestLength, s.TagDelimiters, s.DigestPrefixes.items,
                                s.blacklistedTags.items);
}

// Builds the process-wide sample filters: the audit filter when `query-audit-pattern` is set,
// the pattern filter, the debug-queries filter (the debug ids must be parsed before). A
// pattern the engine refuses stops start-up with the option's name in the message.
util::Result<std::vector<metrics::filter::FilterPtr>> makeSampleFilters(const Settings& s) {
  std::vector<metrics::filter::FilterPtr> filters;
  if (!s.queryAuditPattern.empty()) {
    auto f = metrics::filter::audit::New(s.queryAuditPattern);
    if (!f) return std::unexpected(f.error());
    filters.push_back(std::move(*f));
  }
  auto p = metrics::filter::pattern::New(s.queryWhitelistPattern, s.queryBlacklistPattern);
  if (!p) return std::unexpected(p.error());
  filters.push_back(std::move(*p));
  std::vector<std::pair<uint64_t, bool>> ids;
  ids.reserve(s.DebugQueries.size());
  for (uint64_t id : s.DebugQueries) ids.emplace_back(id, true);
  filters.push_back(metrics::filter::debug_queries::New(ids));
  // The probability filter's memory is sized by max-sample-slots; a size it cannot take is
  // refused here rather than when the collector starts.
  if (!s.DisableSampling && s.SampleInterval >= 1 && s.MaxSampleSlots > 0) {
    if (auto sk = metrics::NewSketch(s.MaxSampleSlots); !sk)
      return util::Fail("max-sample-slots: " + sk.error().msg);
  }
  return filters;
}

// ---- Helpers --------------------------------------------------------------------------------

[[noreturn]] void exitAfterPrint(config::Config& cfg) {
  cfg.Out->flush();
  cfg.Exit(0);
  std::_Exit(0);  // Exit is not expected to return
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

std::string trimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Where the log goes, as the options say.
struct LogTarget {
  explicit LogTarget(const Settings& s)
      : type(s.logType), dir(s.logDir), maxSize(s.logMaxSize), maxBackups(s.logMaxBackups) {}
  bool operator==(const LogTarget&) const = default;
  std::string type, dir;
  int64_t maxSize, maxBackups;
};

bool streamsCopied = false;  // the supervisor's stream copiers run once, whatever the log

LogTarget openLog(const Settings& s, util::TaskGroup& tasks) {
  auto copyStreams = [&] {
    if (!streamsCopied) LogStdStreams(tasks);
    streamsCopied = true;
  };
  if (s.logType == "file") {
    std::string path = joinPath(s.logDir, fmt::format("{}_{}.log", kAgentName, s.hostID));
    auto r = log::UseLogfile(path, log::Options{s.logMaxSize * 1000000, s.logMaxBackups});
    copyStreams();
    if (!r) log::Fatal(r.error().msg);
  } else if (s.logType == "stderr") {
    // Log lines keep going to standard error.
  } else if (s.logType == "syslog") {
    auto r = log::UseSyslog(fmt::format("{}_{}", kAgentName, s.hostID));
    copyStreams();
    if (!r) log::Fatal(r.error().msg);
  } else {
    log::Fatal("illegal value for --log-type:", s.logType);
  }
  return LogTarget{s};
}

}  // namespace

std::shared_ptr<ConfigFetch> StartConfigFetch(std::shared_ptr<delivery::Client> api, uint64_t hostID,
                                              util::TaskGroup& tasks) {
  auto fetch = std::make_shared<ConfigFetch>();
  // Bounded by the API client's time-outs, or ended when the transport is closed; nobody may
  // be waiting for it any more by then.
  tasks.Start("zurid-getconfig", [fetch, api = std::move(api), hostID](std::stop_token) {
    auto got = api->Agents.GetConfig(hostID, kAgentName);
    util::Lock lk(fetch->mu);
    fetch->got = std::move(got);
    fetch->arrived.notify_all();
  });
  return fetch;
}

std::optional<delivery::ApiValue<std::map<std::string, std::string>>> ConfigFetch::Wait(
    util::Time deadline, std::stop_token stop) {
  // Made before the lock is taken: it runs at once when the stop was already requested.
  const std::stop_callback wake(stop, [this] {
    util::Lock l(mu);
    arrived.notify_all();
  });
  util::Lock lk(mu);
  while (!got && !stop.stop_requested()) {
    if (arrived.wait_until(lk.native(), deadline) == std::cv_status::timeout) break;
  }
  return got;
}

std::optional<int> ParseCaptureMode(std::string& mode) {
  for (char& c : mode) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (mode == "async") return kCaptureAsync;
  if (mode == "auto") return kCaptureAuto;
  if (mode == "sync") return kCaptureSync;
  return std::nullopt;
}

uint64_t ScalingFactor(bool scaling, uint64_t exponent) {
  if (!scaling) return 1;
  return exponent >= 64 ? 0 : uint64_t(1) << exponent;
}

int64_t DigestLimit(int64_t maxDigestLength) {
  return maxDigestLength >= 0 && maxDigestLength <= kMaxDigestLimit ? maxDigestLength : kMaxDigestLimit;
}

bool ResolveSupportIPv6(const config::StringChoose& choice, bool bindingsNeedIPv6) {
  if (choice.Is("true")) return true;
  if (choice.Is("false")) return false;
  return bindingsNeedIPv6;
}

bool WantQueryFulltext(bool disableSampling, const std::string& queryLog) {
  return !disableSampling || !queryLog.empty();
}

std::set<uint64_t> ParseDebugQueries(const std::string& text) {
  std::set<uint64_t> ids;
  size_t start = 0;
  for (;;) {
    size_t sp = text.find(' ', start);
    std::string piece = text.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
    auto id = config::ParseUint(trimSpace(piece), 64, 10);
    if (id) {
      ids.insert(*id);
    } else if (!piece.empty()) {
      log::Warnf("debugQueries({}) parsing error for [{}]: {}", text, piece, id.error().msg);
    }
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return ids;
}

util::Result<void> CheckRegexp(const std::string& pattern) {
  auto re = metrics::filter::CompilePattern(pattern);
  if (!re) return std::unexpected(re.error());
  return {};
}

util::Result<void> ApplyNumProcs(int64_t n) {
  if (n < 1) return {};
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return util::Fail(std::string("sched_getaffinity: ") + util::ErrnoText(errno));
  }
  if (n >= CPU_COUNT(&allowed)) return {};
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int64_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  // Threads inherit the mask of the thread that starts them; the ones already running (the
  // stream copiers) are set one by one.
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    return util::Fail(std::string("sched_setaffinity: ") + util::ErrnoText(errno));
  }
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid > 0) (void)sched_setaffinity(tid, sizeof chosen, &chosen);
    }
    closedir(d);
  }
  return {};
}

bool IsSupervisorChild() {
  const char* v = std::getenv("__HV_SUPERVISOR");
  return v != nullptr && *v != '\0';
}

void LogStdStreams(util::TaskGroup& tasks) {
  const char* v = std::getenv("__HV_SUPERVISOR");
  if (v == nullptr || std::string_view(v) != "streams:1") return;
  tasks.Start("zurid-stdout", [](std::stop_token stop) { log::CopyStream(log::WARN, 3, "(stdout)", stop); });
  tasks.Start("zurid-stderr", [](std::stop_token stop) { log::CopyStream(log::WARN, 4, "(stderr)", stop); });
}

void InitConfiguration(Settings& s, config::Config& cfg, AgentContext& ctx, util::TaskGroup& tasks) {
  const std::string& manifest = ctx.manifest;

  RegisterOptions(cfg, s);
  if (auto r = cfg.Parse(); !r) log::Fatal(r.error().msg);

  if (s.helpSecret) {
    cfg.Usage(true);
    exitAfterPrint(cfg);
  }
  if (s.license) {
    *cfg.Out << generated::kLicense << "\n";
    exitAfterPrint(cfg);
  }
  if (s.buildVersion) {
    *cfg.Out << manifest << "\n";
    exitAfterPrint(cfg);
  }

  if (s.apiToken.empty()) log::Fatal("api-token flag required.");
  if (s.hostID == 0) log::Fatal("host-id flag required.");

  // The API client, with the proxy from `proxy-uri` and the roots per `override-os-certs` and
  // `ca-file`.
  auto transport = net::MakeTransport(s.proxyUri, s.overrideOsCerts, s.caFile);
  if (!transport) {
    if (!s.caFile.empty() && transport.error().msg.starts_with("ca-file ")) log::Fatal(transport.error().msg);
    log::Fatal("bad proxy: ", transport.error().msg);
  }
  ctx.transport = std::move(*transport);
  ctx.api = delivery::NewClient(s.apiToken, s.apiUri, ctx.transport);
  // The fetch runs beside the rest of start-up: the log file exists from the first second, and
  // an API that does not answer costs at most kConfigFetchWait.
  std::shared_ptr<ConfigFetch> fetch;
  if (s.fetchConfig) fetch = StartConfigFetch(ctx.api, s.hostID, tasks);

  const LogTarget opened = openLog(s, tasks);
  auto setLevel = [&] {
    log::SetLevel(static_cast<int>(std::clamp<int64_t>(s.logLevel, log::DISABLED, log::SOURCE)));
  };
  setLevel();
  if (fetch) {
    const std::stop_token shutdown = ctx.signals ? ctx.signals->ShutdownToken() : std::stop_token();
    if (auto fetched = fetch->Wait(util::SystemNow() + kConfigFetchWait, shutdown); !fetched) {
      if (!shutdown.stop_requested())
        log::Warnf("no configuration from the API within {}; going on without it",
                   util::FormatDuration(kConfigFetchWait));
    } else if (fetched->result.error) {
      log::Warn("failed to get config from the API: ", fetched->result.error->msg);
    } else if (auto r = cfg.SetMultiple(fetched->value, "the configuration from the API"); !r) {
      log::Fatal(r.error().msg);
    } else {
      // The API may move the log; the lines so far stay in the first one.
      if (LogTarget{s} != opened) (void)openLog(s, tasks);
      setLevel();
    }
  }

  if (s.Binding.empty()) log::Fatal("binding flag required.");
  bool bindingsNeedIPv6 = false;
  s.rawBinding = s.Binding;
  auto bindings = tcp::ParseBindings(s.Binding, true);
  if (!bindings) log::Fatalf("invalid binding {}", s.Binding);
  if (!tcp::SetupNetNamespace(bindings)) log::Fatalf("invalid binding namespace {}", s.Binding);
  s.Binding = tcp::GetBinds(bindings);
  bindingsNeedIPv6 = tcp::RequiresIPv6(bindings);

  s.SupportIPV6 = ResolveSupportIPv6(s.SupportIPV6Trilean, bindingsNeedIPv6);

  auto mode = ParseCaptureMode(s.CaptureMode);
  if (!mode) log::Fatal("Unknown capture mode");
  s.captureModeVal = *mode;

  s.SubsamplingScalingFactor = ScalingFactor(s.SubsampleScaling, s.captureSubsampling);
  s.ReassemblyPacketLimit = s.StreamLengthLimit;
  s.DigestLengthLimit = DigestLimit(s.maxDigestLength);

  auto digestSettings = configureDigest(s);
  if (!digestSettings) log::Fatal(digestSettings.error().msg);
  ctx.digest = std::make_shared<const digest::Settings>(std::move(*digestSettings));

  // The audit and pattern filters come first in the chain, the debug-queries filter after them.
  s.DebugQueries = ParseDebugQueries(s.debugQueries);
  auto filters = makeSampleFilters(s);
  if (!filters) log::Fatal(filters.error().msg);
  ctx.sampleFilters = std::move(*filters);

  if (auto r = ApplyNumProcs(s.numProcs); !r) log::Warn("num-procs: ", r.error().msg);
}

[[noreturn]] void Main() {
  // First of all, before any other thread exists: every thread inherits the blocked signals,
  // so only the signal task ever takes them, and it answers them from now on, also while the
  // agent starts.
  SignalWatch signals(kAgentName, AgentVersion(), kShutdownGrace);
  Settings s;
  config::Config cfg;
  FillConfig(cfg);
  s.SnifferReportIncompletePayload = true;
  cfg.Init();
  RegisterEarlyOptions(cfg, s);
  AgentContext ctx(s, BuildManifest());
  ctx.signals = &signals;
  {
    // The stream copiers of a supervised agent; stopped after the agent.
    util::TaskGroup streams;
    InitConfiguration(s, cfg, ctx, streams);
    s.CaptureQueryFulltext = WantQueryFulltext(s.DisableSampling, s.QueryLogFileName);
    s.DecoderMaxPreparedStmts = s.maxPreparedStmts;
    ctx.reportedConfig = ReportedConfig(cfg.CurrentConfig(), cfg.Masked);
    RunSnifferAgent(ctx, false, [&](pgsql::EventSink& events) {
      return NewAgentHandlerFactory(s, ctx.digest, events, ctx.loginEvents);
    });
  }
  std::fflush(nullptr);
  // Every task has ended; the capture library's and allocator's own threads need no teardown.
  std::_Exit(0);
}

}  // namespace zurid::agent
