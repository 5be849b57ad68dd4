#pragma once
// Running with the least privilege: once the agent has opened what needs privileges (its
// capture handles, the lock file, the log files), it becomes an ordinary user.
#include <string>

#include "util/error.h"

namespace zurid::sys {

// Switches the whole process (every thread) to `user`: the user's supplementary groups, its
// primary group, then its user id; from root, the kernel clears every capability as the ids
// change. A process that is that user already changes nothing. Errors: an unknown user, a
// refused change ("run-as <user>: ..."), or a process that could become root again.
util::Result<void> RunAs(const std::string& user);

// The calling thread's effective capabilities as /proc shows them (the CapEff mask), or -1
// when they cannot be read.
long long EffectiveCapabilities();

}  // namespace zurid::sys
