#pragma once
// The signals the agent takes. They are blocked in every thread (start-up blocks them before
// the first thread starts; threads inherit the mask) and taken by one task that waits for them
// on a signal descriptor, so that what a signal does is ordinary code, never an asynchronous
// handler: the agent writes its exit line and shuts down in order, or reopens its files.
//
// The mask survives exec(2): a child process that is not this agent must unblock the signals
// before it execs.
#include <csignal>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"

namespace zurid::sys {

// The signals the agent takes: the interrupt and SIGTERM (with which service managers stop
// agents on Linux), the two user signals, which would otherwise end the process without a
// word, and the hangup, with which log rotation asks for the files to be reopened.
inline const std::vector<int> StandardSignals = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP};

// Whether a signal of StandardSignals ends the agent (every one but the hangup).
inline bool EndsAgent(int sig) { return sig != SIGHUP; }

// A write to a peer that went away fails with EPIPE instead of ending the process. The
// disposition survives exec(2).
void IgnoreBrokenPipe();

// The signal's name as the exit line gives it: "interrupt", "terminated", ...
std::string_view SignalName(int sig);

// "<program> version <version> exiting on <signal name>"
std::string ExitLine(std::string_view program, std::string_view version, int sig);

// Blocks StandardSignals in the calling thread (and in every thread it starts afterwards).
void BlockStandardSignals();

// Waits for one of StandardSignals (blocked in every thread), a stop request or the deadline:
// the signal's number, or 0 on a stop request or at the deadline.
int WaitForStandardSignal(std::stop_token stop, std::optional<util::Time> deadline = std::nullopt);

}  // namespace zurid::sys
