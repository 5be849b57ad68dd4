#pragma once
// The agent's settings: one field per option plus the values derived from them. Written only
// by start-up on the main thread before any background task exists; read-only afterwards, so
// readers need no lock. Start-up owns them and hands them on through the agent's context.
#include <cstdint>
#include <set>
#include <string>

#include "config/value.h"
#include "util/deadline.h"

namespace zurid::agent {

inline constexpr const char* kAgentName = "da-zurid-eduva";
inline constexpr const char* kMetricsAgentName = "re-divud-aduvivo";
inline constexpr const char* kQueryAgentMetricName = "hv_pgsql_query";

// Capture modes of the TCP sniffer.
enum CaptureModeVal : int { kCaptureSync = 0, kCaptureAsync = 1, kCaptureAuto = 2 };

struct Settings {
  Settings();

  // Options, in registration order. Comments name who reads them.
  uint64_t maxPreparedStmts = 500;  // per connection; the decoder forgets the least recently used
  uint64_t MaxExecutePayload = 4096;
  util::Duration rtimeWarnThreshold = std::chrono::hours(1);
  util::Duration SlowQueryDuration = std::chrono::seconds(1);  // query events: Slow flag
  bool buildVersion = false;
  bool license = false;
  uint64_t TagWithConnectionIdLevel = 0;
  bool DisableTagging = false;
  bool DisableDbMetrics = false;
  bool DisableUserMetrics = false;
  bool DisableCallerMetrics = false;
  bool LatencyHistogram = false;  // family statistics: per-family latency buckets
  util::Duration LatencyHistogramPeriod = std::chrono::seconds(60);  // ... sent once per period
  double robustnessRate = 1;
  util::Duration robustnessTimeout = std::chrono::seconds(5);
  uint64_t hostID = 0;
  std::string aggregatorURI = "127.0.0.1:8032";
  std::string proxyUri;
  std::string apiUri = "https://api.halvane.com/api";
  bool overrideOsCerts = false;
  bool aggregatorUseBinProto = false;
  int64_t sampleBatchSize = 50;
  std::string apiToken;
  int64_t queryObfuscation = 0;  // 0 raw text, 1 digest, 2 checksum
  std::string file;              // capture file read instead of a device
  std::string captureDevice;
  std::string CaptureMode = "sync";
  int64_t captureBuflen = 8388608;
  int64_t captureSnaplen = 65535;
  int64_t captureTimeout = 0;
  config::StringChoose SupportIPV6Trilean;
  int64_t MaxConnections = 8000;
  std::string Binding;
  uint64_t captureSubsampling = 0;
  bool SubsampleScaling = true;
  std::string logDir = "/var/log/halvane/";
  std::string logType = "file";
  int64_t logLevel = 4;
  int64_t logMaxSize = 50;
  int64_t logMaxBackups = 5;
  std::string profiling;
  bool fetchConfig = true;
  bool helpSecret = false;
  std::string QueryLogFileName;
  int64_t QueryLogBufferSize = 4096;
  std::string TagDelimiters = "= ";
  std::string lockDir = "/var/lock/halvane";
  std::string pidDir = "/var/run";
  int64_t StreamLengthLimit = 400;
  int64_t MaxBufferedBytes = int64_t(256) << 20;  // payload all connections may hold; 0 = no limit
  bool DisableSampling = false;
  int64_t maxDigestLength = 2048;
  int64_t MaxSampleLength = 4096;
  int64_t MaxImportantSampleLength = 16384;
  int64_t maxSampleMsgLength = 8192;
  std::string mysqlMetricsURI;
  std::string runDir = "/var/run/halvane";
  double SampleInterval = 360;
  double SampleMinFamilyTime = 1;
  int64_t MaxSampleSlots = 7500;
  int64_t MaxQuerySlots = 5000;
  config::StringSlice DigestPrefixes{{"temp_", "tmp_"}};
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  std::string queryAuditPattern;
  config::StringSlice blacklistedTags;
  int64_t numProcs = 1;
  int64_t QueueSize = 500;
  // Accepted and ignored: the sample collector takes every batch the sampler has counted, on the
  // sampler's own thread, so there is no hand-off left that could drop events.
  bool blockFanout = false;
  bool dryRun = false;
  std::string debugQueries;
  std::string runAs;
  std::string caFile;

  // Derived after parsing.
  int captureModeVal = kCaptureSync;
  bool SupportIPV6 = false;
  uint64_t SubsamplingScalingFactor = 1;
  int64_t ReassemblyPacketLimit = 400;
  int64_t DigestLengthLimit = 2048;
  std::string rawBinding;  // the binding text as the user gave it; Binding holds the normalised list
  bool CaptureQueryFulltext = true;
  bool SnifferReportIncompletePayload = false;
  uint64_t DecoderMaxPreparedStmts = 500;
  std::set<uint64_t> DebugQueries;
};

}  // namespace zurid::agent
