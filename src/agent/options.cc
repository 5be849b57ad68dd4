/*
 * Builds the agent's command-line and configuration table over a Settings object. BuildAgentConfig
 * fills in the program's identity, initialises the config object, then adds the early options and
 * the main table. Each option is bound to a field of Settings by pointer, so the field's value at
 * registration is the default and the Settings object has to outlive the config object's use of
 * it. Range checks are attached by option name, apart from the registration itself, so an option's
 * name has to be spelled the same in its Add call, its check and the hidden list.
 */
#include "agent/options.h"

#include <fmt/format.h>

#include <limits>

#include "agent_generated/static_info.h"
#include "log/log.h"
#include "net/setup.h"
#include "sys/privileges.h"

namespace zurid::agent {

// The start banner tests this choice with Is("auto") to print "auto->" in front of the IPv6 state,
// so the "auto" spelling is shared with the run sequence.
Settings::Settings() : SupportIPV6Trilean(config::NewStringChoose("auto", {"false", "true"})) {}

const char* AgentVersion() { return generated::kVersion; }

const std::vector<std::string>& HiddenOptions() {
  // Built once, on the first call, and kept until the process exits, so the returned reference
  // stays valid. The entries are matched by text: renaming an option means renaming it here as
  // well, and the compiler will not notice a mismatch.
  static const std::vector<std::string> hidden{
      "build-version",
      "license",
      "help-secret",
      "robust-rate",
      "robust-timeout",
      "dump-file",
      "fetch-config",
      "profiling",
      "query-log",
      "query-log-buffer-size",
      "pid-dir",
      "mysql-metrics-uri",
      "disable-tagging",
      "disable-db-metrics",
      "disable-user-metrics",
      "disable-caller-metrics",
      "sample-batch-size",
      "disable-sampling",
      "max-sample-length",
      "capture-mode",
      "capture-subsampling",
      "subsample-scaling",
      "tag-with-conn-id-level",
      "block-fanout",
      "override-os-certs",
  };
  return hidden;
}

void FillConfig(config::Config& cfg) {
  cfg.Name = kAgentName;
  cfg.Version = AgentVersion();
  cfg.Synopsis = kSynopsis;
  // One string holds two paths separated by a comma: the agent's own file first, then the global
  // one.
  cfg.ConfigFile = kDefaultConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
}

void RegisterEarlyOptions(config::Config& cfg, Settings& s) {
  cfg.Add(&s.maxPreparedStmts, "max-prep-stmts",
          "Maximum number of prepared statements to keep track of per connection");
  cfg.Add(&s.MaxExecutePayload, "max-execute-payload",
          "Maximum size of an executed prepared statement to sample");
  cfg.Add(&s.rtimeWarnThreshold, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
  cfg.Add(&s.SlowQueryDuration, "slow-query-time",
          "If response time is higher than slow-query-time, flag query as Slow");
  // Both thresholds are durations, and a response time cannot be below zero, so a negative
  // threshold would put every query over the limit.
  cfg.Check("rtime-warn", config::NotNegative(&s.rtimeWarnThreshold));
  cfg.Check("slow-query-time", config::NotNegative(&s.SlowQueryDuration));
}

namespace {

// This is 2147483647, kept as int64_t so that it compares with 64-bit settings and so that
// -kIntMax - 1 gives -2147483648 without overflow.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

// What each option's reader can take. A value outside is refused at start-up with the option
// named, rather than read as something else (a cast to int, a queue of no room, a set of no
// slots). Options whose out-of-range values have a documented meaning (log-level clamps,
// max-digest-length -1, num-procs below 1, query-log-buffer-size 0) keep it.
void registerRanges(config::Config& cfg, Settings& s) {
  using config::AtLeast;
  using config::Between;
  // Requiring a finite value matters for floating-point settings: every ordered comparison with
  // NaN is false, so a bare "less than 0" test would let NaN through.
  cfg.Check("robust-rate", config::FiniteAtLeast(&s.robustnessRate, 0));
  cfg.Check("robust-timeout", config::NotNegative(&s.robustnessTimeout));
  // The binary sender receives this cast to int, hence the upper bound; the lower bound keeps a
  // datagram from being planned with no specimens.
  cfg.Check("sample-batch-size", Between(&s.sampleBatchSize, 1, kIntMax));
  cfg.Check("query-obfuscation", Between(&s.queryObfuscation, 0, 2));
  // The capture library takes these as int; a time-out and a snapshot length of 0 are its own
  // defaults.
  cfg.Check("capture-buflen", Between(&s.captureBuflen, 0, kIntMax));
  cfg.Check("capture-snaplen", Between(&s.captureSnaplen, 0, kIntMax));
  cfg.Check("capture-timeout", Between(&s.captureTimeout, 0, kIntMax));
  // The sniffers' Run takes this limit cast to int. Without the bound, 4294967297 would arrive
  // there as 1.
  cfg.Check("max-conn", Between(&s.MaxConnections, 1, kIntMax));
  // One connection in 2**n is chosen from one byte of the client's port.
  cfg.Check("capture-subsampling", Between(&s.captureSubsampling, uint64_t{0}, uint64_t{8}));
  // The setting is in megabytes. The bound is 9223372036854, the largest count that can be
  // multiplied by 1000000 and still fit in int64_t.
  cfg.Check("log-max-size", Between(&s.logMaxSize, 0, std::numeric_limits<int64_t>::max() / 1000000));
  cfg.Check("log-max-backups", AtLeast(&s.logMaxBackups, 0));
  // Negative values are accepted, down to -2147483648, so this check guards the width of the
  // number and not its sign.
  cfg.Check("stream-length-limit", Between(&s.StreamLengthLimit, -kIntMax - 1, kIntMax));
  // Zero has a meaning of its own here, no limit, so the lower bound is 0 and not 1.
  cfg.Check("max-buffered-bytes", AtLeast(&s.MaxBufferedBytes, 0));
  cfg.Check("sample-interval", config::FiniteAtLeast(&s.SampleInterval, 0));
  cfg.Check("sample-min-family-time", config::FiniteAtLeast(&s.SampleMinFamilyTime, 0));
  cfg.Check("max-sample-slots", AtLeast(&s.MaxSampleSlots, 0));
  cfg.Check("max-query-slots", Between(&s.MaxQuerySlots, 1, kIntMax));
  // This value becomes the capacity of both the digest queue and the dropped-sample queue through
  // a cast to size_t. A value of -1 would turn into 18446744073709551615 on a 64-bit system, and 0
  // would leave no room.
  cfg.Check("digest-queue-size", Between(&s.QueueSize, 1, kIntMax));
  // Checked when given rather than when used: the user is switched to only after the capture
  // is open, and a CA file that does not hold would otherwise show as refused certificates.
  cfg.Check("run-as", [&s]() -> util::Result<void> {
    // Empty means no change of user, the same test that dropPrivileges makes before it calls
    // RunAs. The lambda holds a reference to the settings, so it sees the value present when the
    // check runs, not the one at registration.
    if (s.runAs.empty()) return {};
    return sys::CheckRunAsUser(s.runAs);
  });
  cfg.Check("ca-file", [&s]() -> util::Result<void> {
    // No file given means there is nothing to load, so the check succeeds.
    if (s.caFile.empty()) return {};
    return net::CheckCAFile(s.caFile);
  });
}

}  // namespace

void RegisterOptions(config::Config& cfg, Settings& s) {
  cfg.Hide(HiddenOptions());
  cfg.Add(&s.buildVersion, "build-version", "Print the packages and versions in this build");
  cfg.Add(&s.license, "license", "Print the usage terms of this program");
  cfg.Add(&s.TagWithConnectionIdLevel, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(&s.DisableTagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&s.DisableDbMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&s.DisableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&s.DisableCallerMetrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(&s.LatencyHistogram, "latency-histogram",
          "Also send each query family's latency distribution (one counter per bucket in use)");
  // Has no effect by itself: the period is passed to the sampler together with the
  // latency-histogram switch.
  cfg.Add(&s.LatencyHistogramPeriod, "latency-histogram-period",
          "With latency-histogram, send each family's buckets once per this period of the clock");
  // This rate and robust-timeout go together into the RunOptions of each task started through the
  // robust runner, so changing them affects those tasks alike.
  cfg.Add(&s.robustnessRate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&s.robustnessTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&s.hostID, "host-id", "Perform work related to this host ID");
  cfg.Add(&s.aggregatorURI, "aggr-uri", "The URI of the Halvane hv-aggregator agent");
  cfg.Add(&s.proxyUri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&s.apiUri, "api-uri", "The URI of the Halvane API");
  cfg.Add(&s.overrideOsCerts, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&s.aggregatorUseBinProto, "aggr-bin-proto",
          "Use the binary protocol when sending to hv-aggregator");
  // Read in the binary-protocol branch of startDelivery; without aggr-bin-proto the value goes
  // unused there.
  cfg.Add(
      &s.sampleBatchSize, "sample-batch-size",
      "The number of specimens to send in a single datagram to the aggregator, if using binary encoding.");
  cfg.Add(&s.apiToken, "api-token", "The token to use for API communications");
  // The three codes in this text are the range 0 to 2 that registerRanges accepts, so a new mode
  // has to be added in both places.
  cfg.Add(&s.queryObfuscation, "query-obfuscation",
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  // A non-empty name makes capture() read the file instead of opening devices, and the agent ends
  // once the file is read.
  cfg.Add(&s.file, "dump-file", "Read from this tcpdump file");
  cfg.Add(&s.captureDevice, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&s.CaptureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&s.captureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&s.captureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&s.captureTimeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  // The cast passes the setting through its config::Value base, since it is not a plain field.
  // Capture reads the separate SupportIPV6 flag; the banner also reads this choice.
  cfg.Add(static_cast<config::Value*>(&s.SupportIPV6Trilean), "support-ipv6",
          "Enable support for capturing IPv6 packets");
  cfg.Add(&s.MaxConnections, "max-conn", "Track at most this many connections");
  cfg.Add(&s.Binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // With n = 3 one connection in 8 is captured; the largest accepted n, 8, gives one in 256, as
  // many as a byte has values. The range also makes the later cast to uint8_t lossless.
  cfg.Add(&s.captureSubsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&s.SubsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&s.logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&s.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  // The names come from the log module, so the usage text follows its level names.
  cfg.Add(
      &s.logLevel, "log-level",
      fmt::format("Logging level ({}, {}, ... {})", log::LevelName(0), log::LevelName(1), log::LevelName(6)));
  cfg.Add(&s.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&s.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&s.profiling, "profiling", "Enable gperftools profiling: <type>/<interval>, e.g. cpu/30s");
  cfg.Add(&s.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&s.helpSecret, "help-secret", "Print all configuration options");
  cfg.Add(&s.QueryLogFileName, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  cfg.Add(&s.QueryLogBufferSize, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  cfg.Add(&s.TagDelimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  // The lock's name joins the agent name and the host ID, so agents for different hosts can share
  // this directory.
  cfg.Add(&s.lockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&s.pidDir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&s.StreamLengthLimit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(&s.MaxBufferedBytes, "max-buffered-bytes",
          "Max. bytes of captured payload held by all connections together; the largest buffers are dropped "
          "first (0=infinite)");
  // When set, no sample queue is created and the sample collector is given a null queue pointer.
  cfg.Add(&s.DisableSampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&s.maxDigestLength, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  // The decoder keeps enough text for the longer of this and max-important-sample-length: 500 and
  // 1000 give 1000. If either is 0 or less, the combined limit becomes 0.
  cfg.Add(&s.MaxSampleLength, "max-sample-length", "Max length for queries to be captured (0=infinite)");
  cfg.Add(&s.MaxImportantSampleLength, "max-important-sample-length",
          "Max length for important queryies to be captured (0=infinite)");
  cfg.Add(&s.maxSampleMsgLength, "max-sample-msg-length", "Max length for the encoded sampling message");
  cfg.Add(&s.mysqlMetricsURI, "mysql-metrics-uri",
          "The URI of the Halvane hv-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&s.runDir, "run-dir", "Base run directory for Halvane's agents");
  cfg.Add(&s.SampleInterval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&s.SampleMinFamilyTime, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&s.MaxSampleSlots, "max-sample-slots",
          "Max number of families to simultaneously keep sample data for");
  cfg.Add(&s.MaxQuerySlots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(static_cast<config::Value*>(&s.DigestPrefixes), "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(
      &s.queryWhitelistPattern, "query-whitelist-pattern",
      "Regular expression describing the queries that should be sampled. If not specified defaults to all "
      "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(
      &s.queryBlacklistPattern, "query-blacklist-pattern",
      "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
      "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&s.queryAuditPattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern "
          "will be "
          "sampled at the first occurrence.");
  cfg.Add(static_cast<config::Value*>(&s.blacklistedTags), "tag-blacklist",
          "List of comma separated tags to be ignored");
  cfg.Add(&s.numProcs, "num-procs",
          "Maximum number of CPUs that can be executing simultaneously (the process's CPU affinity)");
  cfg.Add(&s.QueueSize, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this "
          "are seen "
          "in a second they will be discarded, and we will try to send the digest the next time we see the "
          "query.");
  cfg.Add(&s.blockFanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.");
  // The statistics and sample queues still exist in a dry run; tasks that discard what they
  // receive drain them, so producers do not fill them up.
  cfg.Add(&s.dryRun, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&s.debugQueries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(
      &s.runAs, "run-as",
      "Once the capture, lock and log files are open, run as this user (from root: no capability is kept)");
  cfg.Add(&s.caFile, "ca-file",
          "PEM file of the root certificates trusted for the API, in place of the system's (a private CA)");
  // Runs last, when every option that the checks name has been added.
  registerRanges(cfg, s);
}

void BuildAgentConfig(config::Config& cfg, Settings& s) {
  FillConfig(cfg);
  // Comes after FillConfig, so the name, default files and environment prefix are already set when
  // Init runs, and before any option is added.
  cfg.Init();
  RegisterEarlyOptions(cfg, s);
  RegisterOptions(cfg, s);
}

}  // namespace zurid::agent
