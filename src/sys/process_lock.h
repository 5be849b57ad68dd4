#pragma once
// The process lock: one agent per monitored host. The lock is an exclusive flock(2) on
// "<dir>/<base name>", taken once at start-up and released only by the operating system when
// the process ends, so a lock file left behind by an agent that has gone never blocks the
// next start.
#include <string>

#include "util/error.h"

namespace zurid::sys {

// Creates `dir` with its parents (mode 0755) when absent (a failure ends the process through
// the fatal log call), opens or creates the empty lock file (mode 0400) and takes the lock
// without waiting. Errors: the open error, or "Cannot lock file" when another process holds it.
util::Result<void> LockProcess(const std::string& dir, const std::string& baseName);

// The start-up step: unless the process is a supervisor child, takes the lock; when that
// fails, writes "another instance appears to be running" on standard error (not through the
// log) and ends the process with status 1.
void LockProcessOrExit(const std::string& dir, const std::string& baseName, bool supervisorChild);

}  // namespace zurid::sys
