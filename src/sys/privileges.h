#pragma once
// Running with the least privilege: once the agent has opened what needs privileges (its
// capture handles, the lock file, the log files), it becomes an ordinary user.
#include <string>

#include "util/error.h"

namespace zurid::sys {

// Whether `user` can be run as: it exists and is not root. Errors: "no such user", "the user is
// root".
util::Result<void> CheckRunAsUser(const std::string& user);

// Switches the whole process (every thread) to `user`: the user's supplementary groups, its
// primary group, then its user id; from root, the kernel clears every capability as the ids
// change. A process that is that user already changes nothing. Errors: an unknown user, a
// refused change ("run-as <user>: ..."), or a process that could become root again.
util::Result<void> RunAs(const std::string& user);

// Drops every capability (effective, permitted, inheritable, ambient) of every thread of the
// process: for an ordinary user that was given capabilities (by its service manager, or file
// capabilities) once it has opened what needed them. Each thread drops its own, on a real-time
// signal sent to it; blocking calls interrupted by it are restarted or see EINTR. Errors: a
// thread that could not be reached or refused.
util::Result<void> DropAllCapabilities();

// The calling thread's effective capabilities as /proc shows them (the CapEff mask), or -1
// when they cannot be read.
long long EffectiveCapabilities();

}  // namespace zurid::sys
