#pragma once
// Profiling: with the hidden option "profiling" set to "<kind>/<interval>" (e.g. "cpu/30s"), the
// agent captures one kind of profile of itself over every interval and uploads it to the API:
//   cpu           CPU-time samples of the whole process (gperftools' CPU profiler; google-pprof
//                 reads the upload with the agent's binary)
//   heap          the allocator's sample of live allocations (one sample per 4096 bytes
//                 allocated), when the process runs on gperftools' full thread-caching allocator;
//                 otherwise what that allocator says instead (a warning text, or nothing)
//   threadcreate  a text dump of the process's threads (id, name, state, kernel wait channel)
//   threads       the same dump taken at the end of the interval: every running task
//   block         the same dump restricted to the threads waiting in the kernel at the end of the
//                 interval (the platform records no history of waits)
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "delivery/api_client.h"
#include "util/deadline.h"
#include "util/error.h"

namespace zurid::delivery {

struct ProfileOption {
  std::string kind;
  util::Duration interval{0};
};

// Splits and checks the option text. Errors: "prof: option '<text>' isn't type/duration",
// "prof: bad duration in option '<text>': <parser error>" (a zero or negative interval too).
// The kind is not checked here.
util::Result<ProfileOption> ParseProfileOption(std::string_view option);

// For a heap profile, starts the allocator's sampling now: called before the process's other
// threads start, so that the allocations they make from their start (the long-lived ones) are in
// the profile, whatever order the threads are scheduled in. Anything else: nothing to do.
void PrepareProfile(std::string_view option);

// Runs for the life of the process: sets up the kind, sleeps for the interval, uploads the
// profile through SendProfile (a failure is logged at WARN, nothing is retried), and again.
// Returns an error only for a malformed option, an unknown kind ("prof: bad profile type in
// option '<text>'", after the INFO line "will send <kind> profile every <interval>") or a CPU
// profiler that cannot start ("prof: error starting CPU profile: <reason>"); returns success
// when `stop` is requested (tests).
util::Result<void> Profile(Client& client, uint64_t hostId, const std::string& agentName,
                           const std::string& option, std::stop_token stop = {});

}  // namespace zurid::delivery
