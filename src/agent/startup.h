#pragma once
// Start-up of the agent: the entry point, the configuration initialisation that validates the
// options and derives the process-wide settings, and the small rules it is made of (kept
// separate so tests can check them without starting a process).
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "agent/context.h"
#include "agent/settings.h"
#include "config/config.h"
#include "delivery/api_client.h"
#include "metrics/sample_filter.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/task_group.h"

namespace zurid::agent {

// The one-line build manifest printed by --build-version.
const char* BuildManifest();

// How long start-up waits for the configuration from the API before it derives the settings
// without it.
inline constexpr util::Duration kConfigFetchWait = std::chrono::milliseconds(750);

// The configuration fetch of start-up, under way on a task of its own.
struct ConfigFetch {
  // The answer once it arrived; nothing at the deadline or on a stop request.
  std::optional<delivery::ApiValue<std::map<std::string, std::string>>> Wait(util::Time deadline,
                                                                             std::stop_token stop);

  util::Mutex mu;
  std::condition_variable arrived;
  std::optional<delivery::ApiValue<std::map<std::string, std::string>>> got ZURID_GUARDED_BY(mu);
};

// Starts fetching the agent's configuration from the API on a task of `tasks`.
std::shared_ptr<ConfigFetch> StartConfigFetch(std::shared_ptr<delivery::Client> api, uint64_t hostID,
                                              util::TaskGroup& tasks);

// The entry point: configuration, validation, logging, then the run sequence. Never returns.
[[noreturn]] void Main();

// Registers the agent's options into `cfg` and `s`, parses every source and validates; any
// invalid setting ends the process with one FATAL log line and exit status 1. Makes the
// context's transport, API client and sample filters; the log's stream copiers (see
// LogStdStreams) start in `tasks`.
void InitConfiguration(Settings& s, config::Config& cfg, AgentContext& ctx, util::TaskGroup& tasks);

// With __HV_SUPERVISOR=streams:1, copies what the supervisor hands back on descriptors 3
// (our standard output) and 4 (our standard error) into the log at WARN, on two tasks of
// `tasks`.
void LogStdStreams(util::TaskGroup& tasks);

// Whether a supervisor started this process (__HV_SUPERVISOR set and not empty).
bool IsSupervisorChild();

// ---- Rules of the derived settings ----------------------------------------------------------

// Lowers `mode` in place; "sync" 0, "async" 1, "auto" 2, anything else none.
std::optional<int> ParseCaptureMode(std::string& mode);

// 2**exponent when scaling is on (0 from 64 on), 1 when it is off.
uint64_t ScalingFactor(bool scaling, uint64_t exponent);

// The digest length limit: the value inside 0..2147483583, else 2147483583 (no limit).
int64_t DigestLimit(int64_t maxDigestLength);

// "true"/"false" as given; "auto" follows whether the bindings need IPv6.
bool ResolveSupportIPv6(const config::StringChoose& choice, bool bindingsNeedIPv6);

// Full query text is kept when sampling is on or a query log is written.
bool WantQueryFulltext(bool disableSampling, const std::string& queryLog);

// Splits at single spaces, trims each piece and reads it as a decimal id. A piece that does not
// read is skipped; unless it was empty, with a WARN line naming it.
std::set<uint64_t> ParseDebugQueries(const std::string& text);

// Compiles a pattern the way the sample filters will; the error reads
// "error parsing regexp: missing closing ): `(`".
util::Result<void> CheckRegexp(const std::string& pattern);

// Lets at most n processors run the process's threads (all current threads and those started
// later), by CPU affinity; n < 1, or at least the processors available, changes nothing.
util::Result<void> ApplyNumProcs(int64_t n);

}  // namespace zurid::agent
